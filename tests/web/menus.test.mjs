// Menus, sheets, the context menu and the usage pop-over in the page served
// by the real service.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { DESKTOP, PHONE, WIDE, pairedPage, shots, snap, until, useServiceAndBrowser } from './service.mjs';

const env = useServiceAndBrowser();

const paired = (viewport) => pairedPage(env.browser, env.svc, { viewport });

const menuLabels = (page) => page.$$eval('.pop-menu .pop-label', (l) => l.map((x) => x.textContent));

describe('menus and sheets', () => {
  test('a registered sheet opens with its title, keeps typed text over a refresh, closes on Escape and the backdrop', async () => {
    const { ctx, page, errors } = await paired();
    await page.evaluate(async () => {
      const { h } = await import('/ui/ui.js');
      const sheet = await import('/sheets/sheet.js');
      sheet.registerSheet('rename', { body: () => h('input', { id: 'renameField', value: '' }) });
    });
    assert.equal(await page.evaluate(async () => (await import('/core/bus.js')).call('sheet.open', 'rename')), true);
    await page.waitForSelector('#sheet:not([hidden]) #sheetCard .sheet-title');
    assert.equal(await page.textContent('.sheet-title'), '重命名会话');
    assert.equal(await page.getAttribute('.sheet-close', 'aria-label'), '关闭');
    await page.fill('#renameField', '新标题');
    await page.evaluate(async () => (await import('/core/bus.js')).call('sheet.render'));
    assert.equal(await page.inputValue('#renameField'), '新标题', 'a redraw keeps what was typed');
    assert.equal(await page.evaluate(async () => (await import('/core/bus.js')).call('sheet.kind')), 'rename');
    await snap(page, 'sheet-rename');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#sheet', { state: 'hidden' });
    assert.equal(await page.evaluate(async () => (await import('/core/bus.js')).call('sheet.kind')), null);
    await page.evaluate(async () => (await import('/core/bus.js')).call('sheet.open', 'rename'));
    await page.mouse.click(5, 5);
    await page.waitForSelector('#sheet', { state: 'hidden' });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('one menu at a time; arrows move, Escape closes and gives the focus back', async () => {
    const { ctx, page, errors } = await paired();
    await page.evaluate(async () => {
      const { openPopMenu } = await import('/sheets/menu_bus.js');
      window.picked = [];
      const items = (tag) => ['一', '二', '三'].map((label) => ({ label: tag + label, run: () => window.picked.push(tag + label) }));
      document.getElementById('newSession').focus();
      openPopMenu('first', items('甲'), { x: 100, y: 100 });
      openPopMenu('second', items('乙'), { anchor: document.getElementById('newSession') });
    });
    assert.deepEqual(await menuLabels(page), ['乙一', '乙二', '乙三'], 'the first menu closed');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), '乙一', 'wraps around');
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    assert.deepEqual(await page.evaluate(() => window.picked), ['乙三']);
    assert.equal(await page.$('.pop-menu'), null);
    await page.evaluate(async () => {
      const { openPopMenu } = await import('/sheets/menu_bus.js');
      document.getElementById('newSession').focus();
      openPopMenu('third', [{ label: '丙' }], { anchor: document.getElementById('newSession') });
    });
    await page.keyboard.press('Escape');
    assert.equal(await page.$('.pop-menu'), null);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'newSession');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a sub-menu closed by Escape or the left arrow gives the focus back to its item; the menu stays', async () => {
    const { ctx, page, errors } = await paired();
    await page.evaluate(async () => {
      const { openPopMenu } = await import('/sheets/pop.js');
      document.getElementById('newSession').focus();
      openPopMenu({ id: 'with-sub', anchor: document.getElementById('newSession'),
        items: [{ label: '置顶' }, { label: '移到分类', sub: [{ label: '工作' }, { label: '生活' }] }, { label: '删除' }] });
    });
    const focused = () => page.evaluate(() => document.activeElement?.querySelector?.('.pop-label')?.textContent ?? document.activeElement?.id);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(), '移到分类');
    for (const back of ['Escape', 'ArrowLeft']) {
      await page.keyboard.press('ArrowRight');
      await page.waitForSelector('.pop-sub');
      assert.equal(await focused(), '工作');
      await page.keyboard.press(back);
      assert.equal(await page.$('.pop-sub'), null, back);
      assert.equal(await page.locator('.pop-menu[data-menu="with-sub"]').count(), 1, `${back} leaves the menu open`);
      assert.equal(await focused(), '移到分类', `${back} returns to the item`);
    }
    await page.keyboard.press('Escape');
    assert.equal(await page.$('.pop-menu'), null);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'newSession');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('the split button\'s tip leaves when its menu opens, so "单屏" is not covered', async () => {
    const { ctx, page, errors } = await paired({ width: 1440, height: 900 });
    const btn = page.locator('#splitBtn');
    await btn.waitFor();
    assert.equal(await btn.getAttribute('title'), null, 'no native tip, which would stay over the menu');
    await btn.hover();
    await page.waitForSelector('.ui-tip.show');
    assert.equal(await page.textContent('.ui-tip'), await btn.getAttribute('aria-label'));
    await btn.click();
    await page.waitForSelector('.pop-menu[data-menu="split"]');
    assert.equal(await page.$('.ui-tip.show'), null);
    await page.locator('.pop-menu[data-menu="split"] .pop-item', { hasText: '单屏' }).waitFor();
    fs.mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, 'split-menu-open-wide.png') });
    await page.keyboard.press('Escape');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('right click: no menu on plain buttons, the browser menu in inputs, page menus in conversation content', async () => {
    const { ctx, page, errors } = await paired();
    const prevented = (sel) => page.$eval(sel, (el) => {
      const ev = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 200, clientY: 200 });
      el.dispatchEvent(ev);
      return ev.defaultPrevented;
    });
    assert.equal(await prevented('#newSession'), true);
    assert.equal(await page.$('.pop-menu'), null, 'blocked: no menu at all');
    assert.equal(await prevented('#search'), false, 'editable fields keep the browser menu');
    await page.evaluate(() => {
      const t = document.getElementById('thread');
      t.innerHTML = '<div class="msg"><p id="say">一段回复 <a id="lnk" href="https://example.com/x">链接</a></p><pre id="code">let a = 1;</pre></div>';
    });
    await page.click('#lnk', { button: 'right' });
    assert.deepEqual(await menuLabels(page), ['浏览器打开', '复制链接']);
    assert.equal(await page.getAttribute('.pop-menu', 'aria-label'), '上下文操作');
    await page.keyboard.press('Escape');
    await page.click('#code', { button: 'right' });
    assert.deepEqual(await menuLabels(page), ['复制整段代码']);
    await page.keyboard.press('Escape');
    await page.click('#files', { button: 'right' });
    assert.deepEqual(await menuLabels(page), ['在新窗口打开']);
    await page.keyboard.press('Escape');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('the usage pop-over shows each provider once with its mark, and the phone gets the sheet', async () => {
    const { ctx, page, errors } = await paired();
    const seed = () => page.evaluate(async () => {
      const hosts = await import('/hosts/hosts.js');
      const e = hosts.get();
      const soon = Date.now() + 95 * 60000;
      e.overview = { ...e.overview, quotas: [
        { provider: 'claude', name: 'Claude', plan: 'max', account: 'a1', limits: [{ label: '5h', used: 42, resets: soon }, { label: '7d', used: 85, resets: soon + 86400000 }] },
        { provider: 'codex', name: 'OpenAI', limits: [{ label: '5h', used: 3, resets: soon }] },
        { provider: 'workbuddy', plan: 'free', limits: [{ label: 'credits', unit: 'credits', remaining: 1958.4 }] },
      ] };
      (await import('/core/bus.js')).call('side.renderQuota');
    });
    // The capsule shows the focused context's quota: here the main host's first.
    // The live stream may still bring the service's own overview over the seed.
    await until(async () => { await seed(); return (await page.locator('#quota .sq-ring').count()) === 2; }, 'the seeded quotas');
    assert.deepEqual(await page.locator('#quota .sq-text').allTextContents(), ['85%']);
    assert.equal(await page.locator('#quota .sq-item.high').count(), 1);
    await page.click('#quota');
    await page.waitForSelector('#quotaPop:not([hidden]) .quota-table');
    const rows = await page.$$eval('#quotaPop .quota-row .quota-name', (l) => l.map((x) => x.textContent));
    assert.deepEqual(rows, ['Claude', 'Codex', 'WorkBuddy']);
    assert.deepEqual(await page.$$eval('#quotaPop .quota-block:first-child thead th', (l) => l.map((x) => x.textContent)), ['', '5 小时用量', '周用量']);
    assert.ok(await page.$('#quotaPop .quota-gauge.high'), '85% is marked high');
    assert.ok(await page.$('#quotaPop .provider-icon[data-provider="anthropic"]'));
    assert.match(await page.textContent('#quotaPop .quota-credits'), /1,958 积分/);
    // A wider window keeps it open, placed over the bar again; the phone width closes it.
    const overBar = () => page.evaluate(() => {
      const pop = document.getElementById('quotaPop');
      const bar = document.getElementById('quota').closest('.side-bottom') || document.getElementById('quota');
      return !pop.hidden && Math.abs(pop.getBoundingClientRect().bottom - bar.getBoundingClientRect().top + 6) < 1;
    });
    await page.setViewportSize(WIDE);
    // Once the window's resize has been handled.
    await page.waitForFunction((w) => innerWidth === w, WIDE.width);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await overBar(), true, 'the pop-over over the bar of the wider window');
    await page.screenshot({ path: path.join(shots, 'quota-pop-resized-wide.png') });
    await page.setViewportSize(PHONE);
    await page.waitForSelector('#quotaPop', { state: 'hidden' });
    await page.setViewportSize(DESKTOP);
    await page.click('#quota');
    await page.waitForSelector('#quotaPop:not([hidden]) .quota-table');
    await snap(page, 'quota-pop');
    await page.mouse.click(900, 300);
    await page.waitForSelector('#quotaPop', { state: 'hidden' });
    await page.setViewportSize(PHONE);
    await page.evaluate(async () => (await import('/sheets/sheet.js')).openQuota());
    await page.waitForSelector('#sheet:not([hidden]) .quota-table');
    assert.equal(await page.textContent('.sheet-title'), '用量');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('zoom pill', () => {
  const STUB = path.join(path.dirname(fileURLToPath(import.meta.url)), 'zoom_shell_stub.js');
  const pill = '.zoom-pill';

  test('shows what the shell reports, with the reset only away from 100% and the ends disabled', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { initScript: STUB });
    const seen = async (pct) => {
      await page.evaluate((p) => window.__shellZoomTo(p), pct);
      await page.waitForSelector(`${pill}:not([hidden]) .zoom-pct:text-is("${pct}%")`);
      return page.$eval(pill, (el) => ({
        texts: [...el.querySelectorAll('button')].map((b) => b.textContent),
        disabled: [...el.querySelectorAll('button:disabled')].map((b) => b.textContent),
        tips: [...el.querySelectorAll('button')].map((b) => b.dataset.tip),
        sep: !!el.querySelector('.zoom-sep'),
      }));
    };
    const cases = [
      { pct: 100, texts: ['−', '+'], disabled: [], sep: false },
      { pct: 110, texts: ['−', '+', '重置'], disabled: [], sep: true },
      { pct: 70, texts: ['−', '+', '重置'], disabled: ['−'], sep: true },
      { pct: 200, texts: ['−', '+', '重置'], disabled: ['+'], sep: true },
    ];
    for (const c of cases) {
      const got = await seen(c.pct);
      assert.deepEqual([got.texts, got.disabled, got.sep], [c.texts, c.disabled, c.sep], `${c.pct}%`);
    }
    assert.deepEqual((await seen(120)).tips, ['缩小（Ctrl+-）', '放大（Ctrl++）', '实际大小（Ctrl+0）']);
    assert.equal(await page.getAttribute(`${pill} .zoom-reset`, 'aria-label'), '重置为 100%');
    assert.equal(await page.getAttribute(pill, 'aria-label'), '页面缩放');
    await snap(page, 'zoom-pill');
    // Its buttons ask the shell, whose answer redraws it.
    await page.click(`${pill} .zoom-reset`);
    await page.waitForSelector(`${pill} .zoom-pct:text-is("100%")`);
    assert.deepEqual(await page.evaluate(() => window.__zoomAsked), ['reset']);
    // The reset button went with the focus; Escape still hides it at once.
    await page.keyboard.press('Escape');
    await page.waitForSelector(pill, { state: 'hidden', timeout: 800 });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('stays while the pointer is on it, whatever the buttons change, and leaves a second after the pointer', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { initScript: STUB });
    await page.evaluate(() => window.__shellZoomTo(100));
    await page.waitForSelector(`${pill}:not([hidden])`);
    await page.hover(`${pill} .zoom-in`);
    for (const want of ['110%', '120%']) {
      await page.click(`${pill} .zoom-in`);
      await page.waitForSelector(`${pill} .zoom-pct:text-is("${want}")`);
    }
    // Longer than the pill shows after a change.
    await page.waitForTimeout(2600);
    assert.equal(await page.isVisible(pill), true, 'kept under the pointer');
    await page.mouse.move(700, 600);
    await page.waitForSelector(pill, { state: 'hidden', timeout: 3000 });
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});
