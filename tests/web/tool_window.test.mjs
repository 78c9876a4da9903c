// Tool windows against the real service: "在新窗口打开" on the browser
// button opens the browser view alone in a window of its own, titled after
// the tool; asking again focuses that window instead of opening a second one.
// The shell's callbacks of those windows' previews are in place too.
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, test } from 'node:test';

import { PHONE, WIDE, pairedPage, shots, snapWide, useServiceAndBrowser } from './service.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const env = useServiceAndBrowser({ env: { VESK_CHROME_BIN: path.join(here, '../support/chromium-test.sh'), VESK_BROWSER_HEADLESS: '1' } });

async function popoutFromButton(page) {
  await page.click('#browserBtn', { button: 'right' });
  await page.click('.context-menu >> text=在新窗口打开');
}

describe('tool windows', () => {
  test('the browser button opens the browser view alone in its own window, once', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: WIDE });
    try {
      const [win] = await Promise.all([page.waitForEvent('popup'), popoutFromButton(page)]);
      // A pop-up may first report its blank start.
      await win.waitForURL(/[?&]popout=browser/);
      const q = new URL(win.url()).searchParams;
      assert.equal(q.get('popout'), 'browser');
      assert.equal(q.get('slot'), '1');
      assert.match(q.get('popid'), /^tp_[0-9a-z]+_[0-9a-z]{6}$/);
      await win.setViewportSize(WIDE);
      await win.waitForSelector('#browserPane .bw-start');
      // One host: the title is the tool's alone.
      await win.waitForFunction(() => document.title === '远程浏览器 — Vesk');
      const shown = await win.evaluate(() => ({
        side: getComputedStyle(document.getElementById('side')).display,
        panes: getComputedStyle(document.getElementById('splitPanes')).display,
        pane: document.getElementById('browserPane').getBoundingClientRect().toJSON(),
        full: !!document.querySelector('#browserPane [aria-label="全屏查看"], #browserPane [aria-label="退出全屏"]'),
      }));
      assert.equal(shown.side, 'none');
      assert.equal(shown.panes, 'none');
      assert.deepEqual([shown.pane.x, shown.pane.y, shown.pane.width, shown.pane.height], [0, 0, WIDE.width, WIDE.height]);
      assert.equal(shown.full, false, 'a tool window has no full-screen switch');
      await snapWide(win, 'tool-window-browser');
      // Asked again from the main window: the open window is focused, no second one.
      let more = 0;
      ctx.on('page', () => { more++; });
      await popoutFromButton(page);
      await page.waitForTimeout(500);
      assert.equal(more, 0);
      assert.deepEqual(errors, []);
    } finally {
      await ctx.close();
    }
  });

  test('a tool window another tab opened is focused from this tab, not opened twice', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: WIDE });
    try {
      const [win] = await Promise.all([page.waitForEvent('popup'), popoutFromButton(page)]);
      await win.waitForURL(/[?&]popout=browser/);
      await win.waitForSelector('#browserPane .bw-start');
      await win.evaluate(() => {
        window.__focused = 0;
        const focus = window.focus.bind(window);
        window.focus = () => { window.__focused++; focus(); };
      });
      // A second tab knows the window only from the channel.
      const other = await ctx.newPage();
      await other.goto(`${env.svc.base}/`);
      await other.waitForFunction(() => document.documentElement.dataset.booted === '1');
      await other.waitForFunction(async () => (await import('/files/tool_popout.js')).toolWindows().peers.size > 0);
      let more = 0;
      ctx.on('page', () => { more++; });
      await popoutFromButton(other);
      await win.waitForFunction(() => window.__focused > 0, null, { timeout: 3000 });
      await other.waitForTimeout(300);
      assert.equal(more, 0, 'no second window');
      assert.deepEqual(errors, []);
    } finally {
      await ctx.close();
    }
  });

  // The page runs on the host's own screen (a loopback address, wide): its
  // computer window would show itself, so it says so instead of staying blank.
  test('a computer window of the page\'s own host says why it shows no picture', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: WIDE });
    try {
      await page.goto(`${env.svc.base}/?popout=computer&slot=1`);
      await page.waitForSelector('#computerPane .tool-wait >> text=无法在本机查看本机画面');
      const box = await page.locator('#computerPane .tool-wait').boundingBox();
      assert.deepEqual([box.width, box.height], [WIDE.width, WIDE.height]);
      await snapWide(page, 'tool-window-computer-here');
      assert.deepEqual(errors, []);
    } finally {
      await ctx.close();
    }
  });

  test('a system preview the shell could not show reads "无法预览文件" with its reason', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: WIDE });
    try {
      await page.evaluate(() => window.veskPreviewFailed('系统预览无法打开此文件'));
      await page.waitForFunction(() => document.querySelector('#toast.show')?.textContent === '无法预览文件系统预览无法打开此文件');
      assert.deepEqual(errors, []);
    } finally {
      await ctx.close();
    }
  });
});

// The browser and computer views are fetched only when first wanted; their
// buttons are drawn from the overview until then.
describe('views loaded on first use', () => {
  const watch = (page) => {
    const asked = [];
    page.on('request', (r) => {
      // Below the tree's hash when the built-in tree is served.
      const p = new URL(r.url()).pathname.replace(/^\/v\/[^/]+/, '');
      // The views and their stages (the computer's pure state rules draw its button meanwhile).
      if (/^\/(browser|computer)\/(browser|computer)(_stage)?\.js$/.test(p)) asked.push(p);
    });
    return asked;
  };

  test('a fresh page fetches neither view; the browser button opens its view, Escape closes it', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: WIDE });
    try {
      const asked = watch(page);
      await page.reload();
      await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
      await page.waitForTimeout(500);
      assert.deepEqual(asked, [], 'nothing of either view at boot');
      assert.equal(await page.getAttribute('#browserBtn', 'title'), '浏览器');
      // This page runs on the host's own screen: no computer button.
      assert.equal(await page.locator('#computerBtn').isHidden(), true);
      await page.click('#browserBtn');
      await page.waitForSelector('#browserPane .bw-start');
      assert.ok(asked.includes('/browser/browser.js'));
      assert.ok(!asked.includes('/computer/computer.js'), 'the computer view stays unfetched');
      // Escape takes the first step of its chain: the settings over the view, then the view.
      await page.evaluate(async () => (await import('/settings/settings.js')).openSettings('general'));
      await page.waitForSelector('#settings:not([hidden])');
      await page.keyboard.press('Escape');
      await page.waitForSelector('#settings', { state: 'hidden' });
      assert.equal(await page.locator('#browserPane').isVisible(), true, 'the view outlives the settings');
      await page.keyboard.press('Escape');
      await page.waitForSelector('#browserPane', { state: 'hidden' });
      assert.deepEqual(errors, []);
    } finally {
      await ctx.close();
    }
  });

  test('on a phone the computer button shows before its view is fetched and opens it', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: PHONE, hasTouch: true, isMobile: true });
    try {
      const asked = watch(page);
      await page.reload();
      await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
      assert.equal(await page.getAttribute('#computerBtn', 'title'), '远程电脑');
      assert.ok(!asked.includes('/computer/computer.js'));
      await page.locator('#computerBtn').tap();
      await page.waitForSelector('#computerPane:not([hidden])');
      assert.ok(asked.includes('/computer/computer.js'));
      await page.screenshot({ path: path.join(shots, 'computer-first-open-phone.png') });
      assert.deepEqual(errors, []);
    } finally {
      await ctx.close();
    }
  });
});
