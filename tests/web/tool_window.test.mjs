// Tool windows against the real service: "在新窗口打开" on the browser
// button opens the browser view alone in a window of its own, titled after
// the tool; asking again focuses that window instead of opening a second one.
// The shell's callbacks of those windows' previews are in place too.
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, test } from 'node:test';

import { WIDE, pairedPage, snapWide, useServiceAndBrowser } from './service.mjs';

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
