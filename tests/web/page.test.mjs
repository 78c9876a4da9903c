// The page against the real service in chromium: landing on the pairing
// page, pairing with a code of the command line, signed requests checked by
// the service, demo mode, the theme and the serving headers.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { describe, test } from 'node:test';
import zlib from 'node:zlib';

import { DESKTOP, PHONE, WIDE, pairedPage, shots, snap, snapWide, until, useServiceAndBrowser } from './service.mjs';

const env = useServiceAndBrowser();

// A raw GET (node's fetch would decompress and hide the encoding).
function get(path, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(`${env.svc.base}${path}`, { headers }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) }));
    });
    req.on('error', reject);
    req.end();
  });
}

async function newPage(opts = {}) {
  const ctx = await env.browser.newContext({ viewport: DESKTOP, ...opts });
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error' && !/status of (4\d\d|501)/.test(m.text())) errors.push(m.text()); });
  return { ctx, page, errors };
}

describe('serving', () => {
  test('types, tags and cache rules', async () => {
    const cases = [
      ['/', 'text/html; charset=utf-8', 'no-cache'],
      ['/app.js', 'text/javascript; charset=utf-8', 'no-cache'],
      ['/css/tokens.css', 'text/css; charset=utf-8', 'no-cache'],
      ['/logo.svg', 'image/svg+xml', 'no-cache'],
      ['/logo.png', 'image/png', 'no-cache'],
      ['/demo-data.json', 'application/json', 'no-cache'],
      ['/types.d.ts', 'application/octet-stream', 'no-cache'],
      ['/vendor/marked.min.js', 'text/javascript; charset=utf-8', 'public, max-age=604800, immutable'],
      ['/vendor/README.md', 'application/octet-stream', 'public, max-age=604800, immutable'],
    ];
    for (const [path, type, cache] of cases) {
      const r = await get(path);
      assert.equal(r.status, 200, path);
      assert.equal(r.headers['content-type'], type, path);
      assert.equal(r.headers['cache-control'], cache, path);
      assert.match(r.headers.etag, /^"[0-9a-f]{16}"$/, path);
    }
    const page = await get('/');
    assert.ok(page.headers['x-vesk-version'], 'pages carry the version');
    assert.match(page.headers['content-security-policy'], /default-src 'self'/);
  });

  test('the entry pages name the tree under its hash, which is kept for good; only the page revalidates', async () => {
    for (const entry of ['/', '/pair.html']) {
      const html = (await get(entry)).body.toString();
      const base = /<script type="importmap">\{"imports":\{"\/":"(\/v\/[0-9a-f]{16}\/)"/.exec(html)?.[1];
      assert.ok(base, `${entry} maps the modules below the tree's hash`);
      const links = [...html.matchAll(/\b(?:src|href)="(\/[^"]*)"/g)].map((m) => m[1]);
      assert.ok(links.length > 3, entry);
      assert.deepEqual(links.filter((l) => !l.startsWith(base)), [], `${entry} names every file below the hash`);
      const r = await get(`${base}app.js`);
      assert.equal(r.status, 200);
      assert.equal(r.headers['cache-control'], 'public, max-age=31536000, immutable');
      assert.equal(r.headers['content-type'], 'text/javascript; charset=utf-8');
      // An older build's hash gets today's file, asked for again every time.
      const old = await get('/v/0123456789abcdef/app.js');
      assert.equal(old.status, 200);
      assert.equal(old.headers['cache-control'], 'no-cache');
    }
    // The page, its modules and its styles load under the CSP with nothing refused.
    const { ctx, page, errors } = await newPage();
    const urls = [];
    page.on('request', (q) => urls.push(new URL(q.url()).pathname));
    await page.goto(`${env.svc.base}/pair.html`);
    await page.waitForSelector('#pair.ready');
    assert.deepEqual(errors, []);
    const modules = urls.filter((u) => u.endsWith('.js'));
    assert.ok(modules.length > 3);
    assert.deepEqual(modules.filter((u) => !u.startsWith('/v/')), [], 'every script comes from below the hash');
    // A module reached by its absolute path is the same instance.
    assert.equal(await page.evaluate(async () => (await import('/core/bus.js')) === (await import(new URL('core/bus.js', document.querySelector('script[type=module]').src).href))), true);
    await ctx.close();
  });

  test('the one-file style sheet holds every sheet the page links, in the page\'s order', async () => {
    const page = (await get('/')).body.toString();
    const linked = [...page.matchAll(/<link rel="stylesheet" href="(?:\/v\/[0-9a-f]{16})?(\/css\/[^"]+)"/g)].map((m) => m[1]);
    assert.ok(linked.length >= 30, 'the page links its sheets one by one');
    const all = (await get('/app.css')).body.toString();
    const imported = [...all.matchAll(/@import url\("(?:\/v\/[0-9a-f]{16})?(\/css\/[^"]+)"\)/g)].map((m) => m[1]);
    assert.deepEqual(imported, linked);
  });

  test('gzip of any size, never of pictures; the same tag revalidates', async () => {
    const svg = await get('/logo.svg', { 'Accept-Encoding': 'gzip' });
    assert.equal(svg.headers['content-encoding'], 'gzip');
    assert.match(zlib.gunzipSync(svg.body).toString(), /^<svg/);
    const png = await get('/logo.png', { 'Accept-Encoding': 'gzip' });
    assert.equal(png.headers['content-encoding'], undefined);
    const plain = await get('/app.js', { 'Accept-Encoding': 'gzip;q=0' });
    assert.equal(plain.headers['content-encoding'], undefined);
    const zipped = await get('/app.js', { 'Accept-Encoding': 'GZIP' });
    assert.equal(zipped.headers.etag, plain.headers.etag, 'one tag for both forms');
    assert.deepEqual(zlib.gunzipSync(zipped.body), plain.body);
    for (const match of [plain.headers.etag, `W/${plain.headers.etag}`, `"nope", ${plain.headers.etag}`]) {
      const again = await get('/app.js', { 'If-None-Match': match });
      assert.equal(again.status, 304, match);
      assert.equal(again.body.length, 0);
    }
  });

  test('folders and names outside the tree are not pages', async () => {
    for (const path of ['/css/', '/vendor', '/blank', '/nope.html', '/..%2F..%2Fetc%2Fpasswd', '/package.json', '/tools/vendor.mjs']) {
      const r = await get(path);
      assert.equal(r.status, 404, path);
      assert.equal(JSON.parse(r.body).error, '页面不存在', path);
    }
    const climbed = await get('/css/../../index.html');
    assert.equal(climbed.status, 200, 'dot-dot steps stop at the root');
  });
});

describe('the page', () => {
  test('without a key it lands on the pairing page; a code of the command line pairs it', async () => {
    const { ctx, page, errors } = await newPage();
    const logout = page.waitForRequest((r) => r.url().endsWith('/auth/logout') && r.method() === 'POST');
    await page.goto(`${env.svc.base}/`);
    await logout;
    await page.waitForURL(/\/pair\.html$/);
    await page.waitForSelector('#pair.ready');
    assert.equal(await page.title(), '配对 — Vesk');
    // On the host itself the page says where a first code comes from, in the
    // words the service prints it with.
    const first = await page.textContent('#first:not([hidden])');
    assert.match(first, /vesk serve/);
    assert.match(first, /配对码/);
    assert.match(env.svc.log(), /输入配对码 \S+（1 分钟内有效，仅可使用一次）/);
    await snap(page, 'pair');

    await page.click('button[type=submit]');
    await page.waitForFunction(() => document.getElementById('error').textContent !== '');
    assert.equal(await page.textContent('#error'), '请输入配对码');
    await page.fill('#code', 'AAAA-BBBB-wrong');
    await page.click('button[type=submit]');
    await page.waitForFunction(() => document.getElementById('error').textContent === '配对码错误');

    await page.fill('#code', `  ${await env.svc.code()}  `);
    await page.click('button[type=submit]');
    await page.waitForURL(`${env.svc.base}/`);
    await page.waitForFunction(() => document.documentElement.dataset.booted);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.booted), '1');
    const cookies = await ctx.cookies();
    assert.ok(cookies.some((c) => c.name.startsWith('vesk-') && c.httpOnly), 'the login cookie is set');
    await snap(page, 'boot');

    // Back on the pairing page with a key: straight to the application.
    await page.goto(`${env.svc.base}/pair.html`);
    await page.waitForURL(`${env.svc.base}/`);
    // The device record is read back from storage during boot; sign only after it.
    await page.waitForFunction(() => document.documentElement.dataset.booted);

    // The page's own signing against the service's check.
    const verdicts = await page.evaluate(async () => {
      const { device } = await import('/core/env.js');
      const keys = await import('/core/keys.js');
      const { api } = await import('/core/net.js');
      const out = {};
      try {
        out.signed = await api('/api/sessions/order', { order: [] });
      } catch (e) {
        out.signed = { status: e.status, error: e.message };
      }
      const hosts = await import('/hosts/hosts.js');
      const boot = hosts.get().boot;
      const sent = JSON.stringify({ order: [] });
      const sign = await keys.signRequest(device, 'POST', '/api/sessions/order', sent, boot);
      const changed = sent.replace('[]', '[ ]');
      const r = await fetch('/api/sessions/order', {
        method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Vesk-Sign': sign }, body: changed,
      });
      out.changed = { status: r.status, body: await r.json() };
      const r2 = await fetch('/api/sessions/order', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: sent });
      out.unsigned = { status: r2.status, body: await r2.json() };
      return out;
    });
    assert.equal(verdicts.signed.ok, true, JSON.stringify(verdicts.signed));
    assert.equal(verdicts.changed.status, 403);
    assert.equal(verdicts.changed.body.error, '签名无效');
    assert.equal(verdicts.unsigned.status, 403);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('demo mode runs with no service and keeps nothing', async () => {
    const { ctx, page, errors } = await newPage();
    await page.goto(`${env.svc.base}/?demo`);
    await page.waitForSelector('.demo-bar');
    await page.waitForFunction(() => document.querySelectorAll('#list .row-title').length > 0);
    assert.equal(await page.textContent('.demo-bar b'), '演示预览');
    assert.equal(await page.getAttribute('html', 'data-demo'), '1');
    const sent = await page.evaluate(async () => {
      const { api } = await import('/core/net.js');
      localStorage.setItem('vesk.demo-left', 'x');
      try { await api('/api/sessions/demo-001/send', { text: 'hi' }); return 'sent'; } catch (e) { return e.message; }
    });
    assert.equal(sent, '演示中，配对电脑后可用');
    // The user bar wears the default avatar, as a host would draw it, with no host to ask.
    const cat = `data:image/webp;base64,${fs.readFileSync(new URL('../../src/server/state/avatars/calico-cat.webp', import.meta.url)).toString('base64')}`;
    await page.waitForSelector('#userBtn img.loaded');
    assert.equal(await page.evaluate(async (want) => {
      const pixels = async (src) => {
        const img = new Image();
        img.src = src;
        await img.decode();
        const c = new OffscreenCanvas(48, 48);
        const g = c.getContext('2d');
        g.drawImage(img, 0, 0, 48, 48);
        return [...g.getImageData(0, 0, 48, 48).data].join();
      };
      return (await pixels(document.querySelector('#userBtn img').src)) === (await pixels(want));
    }, cat), true, 'the demo shows the default avatar');
    const rows = () => page.locator('#list .row-title').count();
    const all = await rows();
    assert.equal(await page.isHidden('#searchClear'), true, 'no clear button on an empty search');
    await page.fill('#search', '周报');
    assert.equal(await rows(), 1);
    await page.click('#searchClear');
    assert.equal(await page.inputValue('#search'), '');
    assert.equal(await rows(), all);
    assert.equal(await page.isHidden('#searchClear'), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'search', 'the focus stays where it was');
    // A recorded conversation opens with its messages.
    await page.click('#list [data-sid="demo-003"]');
    await page.locator('#thread .bubble', { hasText: '整理发布说明' }).waitFor();
    await page.locator('#thread').getByText('好的，我先看一下相关代码。').waitFor();
    await snapWide(page, 'demo-thread');
    await snap(page, 'demo');
    await page.click('.demo-bar .demo-go');
    await page.waitForURL(/\/pair\.html$/);
    assert.equal(await page.evaluate(() => localStorage.getItem('vesk.demo-left')), null, 'the demo stored nothing');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a search field with the page\'s own clear button shows no second one of the browser', async () => {
    const { ctx, page, errors } = await newPage({ viewport: PHONE, isMobile: true, hasTouch: true });
    await page.goto(`${env.svc.base}/?demo`);
    await page.waitForFunction(() => document.querySelectorAll('#list .row-title').length > 0);
    await page.click('#menu');
    await page.fill('#search', '周报');
    // The browser draws a clear control in every search input with text.
    const clears = await page.evaluate(() => {
      const input = document.querySelector('#search');
      return { browser: input.type === 'search' ? 1 : 0, page: document.querySelector('#searchClear').hidden ? 0 : 1,
        keyboard: input.enterKeyHint, role: input.getAttribute('role') || 'searchbox' };
    });
    assert.deepEqual(clears, { browser: 0, page: 1, keyboard: 'search', role: 'searchbox' });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('page helpers in a real document: redraws keep typing, handlers move over, highlights', async () => {
    const { ctx, page, errors } = await newPage();
    await page.goto(`${env.svc.base}/pair.html`);
    await page.evaluate(async () => {
      const { h, morph } = await import('/ui/ui.js');
      const box = h('div', { id: 'box' });
      document.body.append(box);
      window.__draw = (label, fn) => morph(box, [h('input', { class: 'in', value: 'server' }),
        h('button', { class: 'go', type: 'button', onclick: fn }, label)]);
      window.__hits = [];
      window.__draw('一', () => window.__hits.push(1));
    });
    await page.click('#box .in');
    await page.keyboard.type('我在打字');
    await page.keyboard.press('ArrowLeft');
    const kept = await page.evaluate(() => {
      const before = document.querySelector('#box .in');
      window.__draw('二', () => window.__hits.push(2));
      const after = document.querySelector('#box .in');
      document.querySelector('#box .go').click();
      return [before === after, after.value, after.selectionStart, document.activeElement === after,
        document.querySelector('#box .go').textContent, window.__hits];
    });
    assert.deepEqual(kept, [true, 'server我在打字', 9, true, '二', [2]]);
    // A list whose options are all new shows the option it names, not an empty choice.
    const chosen = await page.evaluate(async () => {
      const { h, morph } = await import('/ui/ui.js');
      const box = h('div');
      document.body.append(box);
      const draw = (paths, on) => morph(box, [h('select', { class: 'pick' },
        paths.map((p) => h('option', { value: p, selected: p === on }, p)))]);
      return [[['/a/one'], ['/b/one'], '/b/one'], [['/a/one', '/a/two'], ['/b/one', '/b/two'], '/b/two'],
        [['/a/one'], ['/b/one', '/b/two'], '/b/two']].map(([from, to, on]) => {
        draw(from, from[0]);
        draw(to, on);
        return box.querySelector('select').value;
      });
    });
    assert.deepEqual(chosen, ['/b/one', '/b/two', '/b/two']);
    const marks = await page.evaluate(async () => {
      const { highlightWords } = await import('/ui/ui.js');
      return highlightWords('Vesk runs vesk', ['VESK', 'k r']).map((n) => (typeof n === 'string' ? n : `[${n.textContent}]`));
    });
    assert.deepEqual(marks, ['[Vesk]', '[ r]', 'uns ', '[vesk]']);
    // Inline styles change under the page's CSP, which refuses style attributes.
    const widths = await page.evaluate(async () => {
      const { h, morph } = await import('/ui/ui.js');
      const box = h('div', { id: 'bar' });
      document.body.append(box);
      const out = [];
      for (const w of [10, 40, 0]) {
        morph(box, [h('div', { class: 'fill', style: w ? `width: ${w}px; height: 4px` : undefined })]);
        out.push(box.firstChild.getBoundingClientRect().width === (w || box.getBoundingClientRect().width));
      }
      return out;
    });
    assert.deepEqual(widths, [true, true, true]);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('theme: the stored choice, else the system, live', async () => {
    const { ctx, page } = await newPage({ colorScheme: 'light' });
    await page.goto(`${env.svc.base}/pair.html`);
    const theme = () => page.evaluate(() => [document.documentElement.dataset.theme,
      document.querySelector('meta[name=theme-color]').content, veskTheme.get()]);
    assert.deepEqual(await theme(), ['light', '#fcfcfc', 'system']);
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark', null, { timeout: 3000 });
    assert.deepEqual(await theme(), ['dark', '#222226', 'system']);
    const fired = await page.evaluate(() => new Promise((resolve) => {
      addEventListener('vesktheme', (e) => resolve(e.detail.dark), { once: true });
      veskTheme.set('light');
    }));
    assert.equal(fired, false);
    assert.deepEqual(await theme(), ['light', '#fcfcfc', 'light']);
    await page.reload();
    assert.deepEqual(await theme(), ['light', '#fcfcfc', 'light'], 'the choice is kept per device');
    await page.evaluate(() => veskTheme.set('bogus'));
    assert.deepEqual(await theme(), ['dark', '#222226', 'system']);
    await page.evaluate(() => veskTheme.set('dark'));
    await snap(page, 'pair-dark');
    await ctx.close();
  });

  // The side bar's empty state is drawn before the page has its pictures: once
  // they arrive it takes the page's shade, not the system's.
  for (const viewport of [WIDE, PHONE]) {
    test(`an empty state drawn before its picture arrived takes the page's shade (${viewport.width} px)`, async () => {
      const phone = viewport === PHONE;
      const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport, colorScheme: 'light', hasTouch: phone, isMobile: phone });
      await page.evaluate(() => window.veskTheme.set('dark'));
      await page.route('**/blank/empty.svg', async (r) => { await new Promise((ok) => setTimeout(ok, 1500)); r.continue().catch(() => {}); });
      await page.reload();
      const art = page.locator('#list .blank-art');
      await art.waitFor({ state: 'attached', timeout: 15000 });
      const src = () => art.evaluate((img) => decodeURIComponent(img.getAttribute('src') || ''));
      await until(async () => { const s = await src(); return s.startsWith('data:') && s.includes('#34343a'); }, 'the dark picture', 8000);
      if (phone) await page.evaluate(async () => (await import('/ui/ui.js')).setMenu(true, { instant: true }));
      await page.waitForTimeout(300);
      await page.screenshot({ path: `${shots}/empty-art-late-${phone ? 'phone' : 'wide'}.png` });
      assert.deepEqual(errors, []);
      await ctx.close();
    });
  }

  test('a browser that refuses storage still boots and connects', async () => {
    // Another window of this device would lead and hold the host's stream:
    // pair, then open the page alone in that profile.
    const { ctx, page } = await pairedPage(env.browser, env.svc, { viewport: WIDE });
    await page.close();
    const cases = [
      ['local storage', ['localStorage']],
      ['session storage', ['sessionStorage']],
      ['both', ['localStorage', 'sessionStorage']],
    ];
    for (const [what, names] of cases) {
      const p = await ctx.newPage();
      const errors = [];
      p.on('pageerror', (e) => errors.push(String(e)));
      await p.addInitScript((refused) => {
        for (const n of refused) {
          Object.defineProperty(window, n, { get() { throw new DOMException('The operation is insecure.', 'SecurityError'); } });
        }
      }, names);
      await p.goto(`${env.svc.base}/`);
      await p.waitForFunction(() => document.documentElement.dataset.live === 'open', undefined, { timeout: 15000 })
        .catch(() => assert.fail(`${what}: the live connection never opened (${errors.join('; ')})`));
      assert.deepEqual(errors, [], what);
      if (names.length === 2) {
        await p.waitForSelector('.greeting');
        await snapWide(p, 'storage-refused');
      }
      await p.close();
    }
    await ctx.close();
  });

  test('a notice floats above the composer only while nothing covers it', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: WIDE });
    await page.waitForSelector('.greeting');
    const place = () => page.evaluate(async () => {
      (await import('/ui/ui.js')).tip('已复制路径', 'check', 10000);
      const toast = document.getElementById('toast');
      await new Promise((r) => setTimeout(r, 400));  // past its slide-in
      const t = toast.getBoundingClientRect();
      const c = document.getElementById('composer').getBoundingClientRect();
      const at = document.elementsFromPoint(c.left + c.width / 2, c.top + c.height / 2).filter((n) => !n.closest('#toast'))[0];
      return { floats: document.getElementById('toast').style.bottom !== '', gap: Math.round(c.top - t.bottom), at: at && `${at.tagName}#${at.id}.${at.className}` };
    });
    const cases = [
      ['the conversation', WIDE, async () => {}, true],
      ['settings over it', WIDE, () => page.click('#settingsBtn'), false],
      ['settings over it on a phone', PHONE, () => page.evaluate(async () => (await import('/core/bus.js')).call('settings.open')), false],
      // Closed settings leave the phone on the side bar, which covers the composer too.
      ['the side bar slid in on a phone', PHONE, async () => {}, false],
      ['the conversation on a phone', PHONE, () => page.evaluate(async () => (await import('/ui/ui.js')).setMenu(false, { instant: true })), true],
    ];
    for (const [what, vp, setup, floats] of cases) {
      await page.setViewportSize(vp);
      await setup();
      await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
      const got = await place();
      assert.equal(got.floats, floats, `${what} ${got.at}`);
      if (floats) assert.equal(got.gap, 12, `${what}: 12 px above the composer`);
      await page.screenshot({ path: `${shots}/toast-${what.replace(/ /g, '-')}.png` });
      if (/settings/.test(what)) {
        await page.evaluate(async () => (await import('/core/bus.js')).call('settings.close'));
        await page.waitForSelector('#settings', { state: 'hidden' });
        await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
      }
    }
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a host still asked at boot shows skeletons, not a lost connection', async () => {
    const { ctx, page } = await pairedPage(env.browser, env.svc, { viewport: WIDE });
    await page.close();
    const api = (u) => /^\/(h\/\d+\/(api|auth)\/|hosts$|api\/|auth\/)/.test(u.pathname);
    // [what, how long the host takes to answer (null: never), whether this
    // device saw the host before (its overview cached), what the page ends on]
    const greets = () => document.documentElement.dataset.live === 'open' && !!document.querySelector('#thread .greeting');
    const lost = () => /已离线/.test(document.getElementById('thread').textContent);
    const cases = [
      // First while the pairing's overview is still cached.
      ['a slow host seen before', 2500, true, greets],
      ['a silent host seen before', null, true, lost],
      ['a slow host', 2500, false, greets],
      ['a silent host', null, false, lost],
    ];
    for (const [what, ms, known, ends] of cases) {
      const p = await ctx.newPage();
      // A first visit on this device: nothing cached to show meanwhile.
      if (!known) await p.addInitScript(() => { for (const k of Object.keys(localStorage)) if (/cache/i.test(k)) localStorage.removeItem(k); });
      await p.route(api, async (r) => {
        if (ms == null) return;
        await new Promise((res) => setTimeout(res, ms));
        await r.continue().catch(() => {});
      });
      await p.goto(`${env.svc.base}/`);
      await p.waitForSelector('#thread .skel-turn', { timeout: 5000 });
      const early = await p.evaluate(() => ({
        rows: document.querySelectorAll('#list .skel-row').length,
        thread: document.getElementById('thread').textContent,
      }));
      // A host seen before has its cached rows shown instead.
      assert.equal(early.rows > 0, !known, `${what}: skeleton rows in the side bar`);
      assert.doesNotMatch(early.thread, /离线/, `${what}: not called offline while asked`);
      if (ms) await snapWide(p, known ? 'boot-asking-known' : 'boot-asking');
      await p.waitForFunction(ends, undefined, { timeout: 30000 });
      assert.equal(await p.locator('#thread .skel-turn').count(), 0, `${what}: the skeleton gives way`);
      await p.close();
    }
    await ctx.close();
  });

  test('a tip bubble follows keyboard focus, not the focus a tap leaves behind', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: PHONE, hasTouch: true, isMobile: true });
    await page.waitForSelector('.greeting');
    await page.evaluate(() => {
      const box = document.createElement('div');
      box.style.cssText = 'position:fixed;top:300px;left:100px;z-index:99;display:flex;gap:8px';
      box.innerHTML = '<input id="probeField"><button id="probeTip" type="button" data-tip="放大" aria-label="放大">+</button>';
      document.body.append(box);
    });
    const shown = () => page.evaluate(() => document.querySelector('.ui-tip.show')?.textContent || '');
    // [what, how the button gets focus, the bubble shows]
    const cases = [
      ['a tap', () => page.tap('#probeTip'), false],
      ['the tab key', async () => { await page.focus('#probeField'); await page.keyboard.press('Tab'); }, true],
    ];
    for (const [what, focus, tip] of cases) {
      await page.evaluate(() => document.activeElement?.blur());
      await focus();
      await page.waitForTimeout(400);
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'probeTip', `${what} focuses the button`);
      assert.equal(await shown(), tip ? '放大' : '', what);
      if (!tip) await page.screenshot({ path: `${shots}/tip-after-tap.png` });
    }
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a tip bubble moves straight to the next tipped button, and leaves with the pointer', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: WIDE });
    await page.waitForSelector('.greeting');
    await page.evaluate(() => {
      const box = document.createElement('div');
      box.style.cssText = 'position:fixed;top:300px;left:600px;z-index:99;display:flex';
      box.innerHTML = '<button id="tipA" type="button" data-tip="缩小">-</button><button id="tipB" type="button" data-tip="放大">+</button>';
      document.body.append(box);
    });
    const centre = async (sel) => { const b = await page.locator(sel).boundingBox(); return [b.x + b.width / 2, b.y + b.height / 2]; };
    await page.mouse.move(...await centre('#tipA'));
    await page.waitForSelector('.ui-tip.show');
    // Every moment the bubble is down from here on is counted.
    await page.evaluate(() => {
      const tip = document.querySelector('.ui-tip');
      window.tipDowns = 0;
      new MutationObserver(() => { if (!tip.classList.contains('show')) window.tipDowns++; }).observe(tip, { attributes: true, attributeFilter: ['class'] });
    });
    await page.mouse.move(...await centre('#tipB'));
    await page.waitForFunction(() => document.querySelector('.ui-tip.show')?.textContent === '放大');
    assert.equal(await page.evaluate(() => window.tipDowns), 0, 'the bubble never went down between the two');
    await page.screenshot({ path: `${shots}/tip-moved-wide.png` });
    await page.mouse.move(200, 600);
    await page.waitForFunction(() => !document.querySelector('.ui-tip.show'));
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('crossing the phone breakpoint closes the menus and pop-overs drawn for the wide layout', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: WIDE });
    await page.waitForSelector('.greeting');
    const open = () => page.evaluate(() => [...document.querySelectorAll('.attach-pop, .model-menu, .new-pop, .side-filter-menu')]
      .filter((el) => !el.hidden && el.getClientRects().length > 0).map((el) => el.className.split(' ')[0]));
    // The general page of the settings, opened on the wide layout.
    const general = async () => {
      if (await page.locator('#settings').isHidden()) await page.click('#settingsBtn');
      await page.locator('#settingsNav button', { hasText: '通用' }).click();
    };
    // [what, how it opens, what shows]
    const cases = [
      ['the attachment menu', () => page.click('#clip'), 'attach-pop'],
      ['the model menu', () => page.click('#model'), 'model-menu'],
      ['the folder pop-over of a new session', () => page.locator('#composerCtx button').first().click(), 'new-pop'],
      ['the fast-model picker of the settings', async () => { await general(); await page.locator('#settingsPage').getByText('快速模型', { exact: true }).click(); }, 'fast-model-menu'],
    ];
    for (const [what, show, cls] of cases) {
      await page.setViewportSize(WIDE);
      await page.waitForFunction(() => !document.getElementById('app').classList.contains('menu'));
      await show();
      await until(async () => (await open()).includes(cls), `${what} open`);
      await page.setViewportSize(PHONE);
      await until(async () => !(await open()).includes(cls), `${what} closed on the phone layout`)
        .catch(async (e) => { await page.screenshot({ path: `${shots}/breakpoint-${cls}.png` }); throw e; });
    }
    await page.screenshot({ path: `${shots}/breakpoint-phone.png` });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('the first screen\'s modules download while the entry module is still on its way', async () => {
    const { ctx, page } = await pairedPage(env.browser, env.svc, { viewport: WIDE });
    await page.close();
    const first = ['main', 'core/env', 'core/keys', 'core/shell', 'core/bus', 'ui/ui', 'ui/icons', 'core/net', 'core/state',
      'hosts/hosts', 'panes/pane_dom', 'side/side', 'side/side_morph', 'side/side_quota', 'side/side_row', 'side/side_tip',
      'thread/thread', 'thread/thread_cache', 'composer/thread_queue', 'thread/thread_stream', 'thread/turn',
      'thread/file_citations', 'thread/said', 'live/live', 'live/live_conn', 'panes/dock', 'composer/composer',
      'panes/lazy_panels'].map((m) => `/${m}.js`);
    const p = await ctx.newPage();
    const errors = [];
    p.on('pageerror', (e) => errors.push(String(e)));
    const asked = new Set();
    p.on('request', (q) => asked.add(new URL(q.url()).pathname.replace(/^\/v\/[0-9a-f]{16}/, '')));
    // Hold the entry module: whatever arrives meanwhile came from the page's head.
    let release;
    const held = new Promise((r) => { release = r; });
    await p.route((u) => /\/app\.js$/.test(u.pathname), async (r) => { await held; await r.continue().catch(() => {}); });
    await p.goto(`${env.svc.base}/`, { waitUntil: 'commit' });
    await p.waitForFunction(() => performance.getEntriesByType('resource').length > 20).catch(() => {});
    await p.waitForTimeout(1500);
    const early = first.filter((m) => asked.has(m));
    release();
    assert.deepEqual(first.filter((m) => !early.includes(m)), [], 'fetched before the entry module ran');
    // Fetched early, run in their turn: the page still boots.
    await p.waitForFunction(() => document.documentElement.dataset.live === 'open', undefined, { timeout: 15000 });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a notice rested on waits; once left it counts down again, a held one to its cap', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: WIDE });
    // Each lasts 1.5 s.
    const cases = [
      ['a pill', 'tip'],
      ['a held pill', 'holdTip'],
      ['a notice with its button', 'notice'],
    ];
    const shown = () => page.evaluate(() => document.getElementById('toast').classList.contains('show'));
    for (const [what, show] of cases) {
      await page.evaluate(async (kind) => {
        const ui = await import('/ui/ui.js');
        if (kind === 'tip') ui.tip('已复制路径', 'check', 1500);
        else if (kind === 'holdTip') ui.holdTip('正在下载…', 'download', { maxMs: 1500, tag: 'probe' });
        else ui.notice('trash', '已删除', { label: '撤销', run() {} }, 1500);
      }, show);
      const box = await page.locator('#toast').boundingBox();
      await page.mouse.move(box.x + 4, box.y + box.height / 2);
      await page.waitForTimeout(1800);
      assert.equal(await shown(), true, `${what}: kept while the pointer rests on it`);
      await page.mouse.move(5, 450);
      await page.waitForTimeout(2000);
      assert.equal(await shown(), false, `${what}: gone after the time it had left`);
    }
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});
