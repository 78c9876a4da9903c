// An HTML file previewed in the real page's sandboxed frame: its style sheet
// loads through the asset route without a login, a relative link is handed
// to the parent as {navigation, href} and does not navigate the frame, "#"
// and scheme links are left alone, and the frame can open no window.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, pairedPage, snap, startService, until } from './service.mjs';

const SID = 'preview00001';
let svc;
let browser;
let root;
let work;

before(async () => {
  // Deep enough below the temporary folder to be a session's folder, so the
  // page's root is the workspace.
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-preview-'));
  work = path.join(root, 'work');
  fs.mkdirSync(path.join(work, 'site'), { recursive: true });
  fs.writeFileSync(path.join(work, 'site', 'index.html'), `<!doctype html>
<html><head><link rel="stylesheet" href="style.css"></head><body>
<h1 id="title">预览页</h1>
<p><a id="rel" href="next.html#part">下一页</a></p>
<p><a id="hash" href="#title">本页锚点</a></p>
<p><a id="scheme" href="https://example.com/">外部链接</a></p>
<p><a id="nested" href="sub/more.html"><span id="inner">里面的字</span></a></p>
<button id="pop" onclick="document.body.dataset.popup = String(window.open('about:blank') === null)">弹窗</button>
<script>document.body.dataset.sawScripts = String(document.scripts.length);</script>
</body></html>`);
  fs.writeFileSync(path.join(work, 'site', 'style.css'), 'h1 { color: rgb(200, 30, 40); }');
  fs.writeFileSync(path.join(work, 'site', 'next.html'), '<p>next</p>');
  svc = await startService();
  fs.writeFileSync(path.join(svc.home, 'sessions.json'), JSON.stringify({
    [SID]: { title: '预览', workspace: work, added: Date.now(), agent: 'claude' },
    schemaVersion: 1,
  }));
  await svc.restart();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await svc?.stop();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

describe('HTML preview', () => {
  test('assets load without a login, links go to the parent, a pop-up keeps no origin', async () => {
    const { ctx, page, errors } = await pairedPage(browser, svc);
    const opened = await page.evaluate(async ({ sid, file }) => {
      const { api } = await import('/core/net.js');
      const o = await api(`/api/sessions/${sid}/file`, { path: file });
      window.__posted = [];
      window.addEventListener('message', (e) => window.__posted.push(e.data));
      const frame = document.createElement('iframe');
      frame.id = 'preview';
      // No sandbox attribute of the frame's own: the service's policy alone
      // must keep the page and its pop-ups off the app's origin.
      frame.style.cssText = 'position:fixed;inset:10% 10%;width:80%;height:80%;z-index:99999;background:#fff';
      frame.src = `/file/${o.ticket}/${o.page}`;
      document.body.append(frame);
      return o;
    }, { sid: SID, file: path.join(work, 'site', 'index.html') });
    assert.equal(opened.kind, 'html');
    assert.equal(opened.page, 'site/index.html');
    assert.ok(opened.navigation);

    const frame = page.frameLocator('#preview');
    await frame.locator('#title').waitFor();
    const inner = await until(async () => page.frames().find((f) => f.url().includes(opened.ticket)), 'the frame');
    // The style sheet came through the asset route: the frame sends no login.
    assert.equal(await inner.evaluate(() => getComputedStyle(document.getElementById('title')).color), 'rgb(200, 30, 40)');
    assert.equal(await inner.evaluate(() => document.body.dataset.sawScripts), '1', 'the inserted script removed itself');

    // The frame must stay for the clicks after it: the scheme link's own
    // handler (run after the inserted one) keeps it from leaving.
    await inner.evaluate(() => document.getElementById('scheme').addEventListener('click', (e) => e.preventDefault()));
    await frame.locator('#hash').click();
    await frame.locator('#scheme').click();
    await frame.locator('#rel').click();
    await frame.locator('#inner').click();
    await until(() => page.evaluate(() => window.__posted.length >= 2), 'two posted links');
    await page.waitForTimeout(300);
    const posted = await page.evaluate(() => window.__posted);
    assert.deepEqual(posted, [
      { navigation: opened.navigation, href: 'next.html#part' },
      { navigation: opened.navigation, href: 'sub/more.html' },
    ]);
    assert.equal(await inner.evaluate(() => !!document.getElementById('rel')), true, 'the frame stayed on the page');

    // A link posted by a script, not a user, is ignored.
    await inner.evaluate(() => document.getElementById('rel').click());
    await page.waitForTimeout(200);
    assert.equal((await page.evaluate(() => window.__posted)).length, 2);

    // Pop-ups may open, but inherit the sandbox: an opaque origin.
    const popped = ctx.waitForEvent('page');
    await frame.locator('#pop').click();
    const popup = await popped;
    assert.equal(await inner.evaluate(() => document.body.dataset.popup), 'false', 'window.open gave a window');
    assert.equal(await popup.evaluate(() => self.origin), 'null');
    await popup.close();

    // The parent then asks for the link's target with the file action.
    const next = await page.evaluate(async ({ sid, ticket }) => {
      const { api } = await import('/core/net.js');
      return api(`/api/sessions/${sid}/file`, { link: ticket, href: 'next.html#part' });
    }, { sid: SID, ticket: opened.ticket });
    assert.equal(next.name, 'next.html');
    assert.equal(next.page, 'site/next.html');
    await snap(page, 'html-preview');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});
