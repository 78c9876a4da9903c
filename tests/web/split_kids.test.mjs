// The split panes' dividers and keyboard, and the sub-session bar, in the
// real page served by `vesk serve`; the card a session dragged over the
// conversation shows.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { DESKTOP, PHONE, WIDE, launchBrowser, pairedPage, shots, snap, snapWide, useServiceAndBrowser } from './service.mjs';

const env = useServiceAndBrowser();

const call = (page, name, ...args) => page.evaluate(async ([n, a]) => (await import('/core/bus.js')).call(n, ...a), [name, args]);
const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('vesk.split') || 'null'));
const focused = (page) => page.$eval('.split-panes > .session-pane[data-active-pane="1"]', (e) => Number(e.dataset.slot));
const shown = (page) => page.$$eval('.split-panes > .session-pane', (els) => els.filter((e) => !e.hidden && e.offsetWidth > 0).length);
async function until(fn, what, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

describe('split panes', () => {
  test('a pop-out window counts once, by the id it announces, and leaves the count when closed', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: DESKTOP });
    const count = () => page.evaluate(async () => (await import('/panes/split_popout.js')).activePopouts());
    assert.equal(await count(), 0);
    const [pop] = await Promise.all([ctx.waitForEvent('page'), call(page, 'split.openWindow', 'some-session')]);
    await pop.waitForURL(/popout=1/);
    const url = new URL(pop.url());
    assert.equal(url.searchParams.get('popout'), '1');
    assert.match(url.searchParams.get('popid'), /^p_[0-9a-z]+_[0-9a-z]{6}$/);
    assert.equal(decodeURIComponent(url.hash.slice(1)), 'some-session');
    await pop.waitForFunction(() => document.documentElement.dataset.booted === '1');
    // Its hello names the id the opener counted already.
    assert.equal(await count(), 1);
    // Its title names what its pane shows (the desktop shell's window title reads it), not the page's name alone.
    const titles = () => pop.evaluate(() => [document.title, document.querySelector('.session-pane [data-ref="title"]')?.textContent]);
    await pop.waitForFunction(() => document.title !== 'Vesk');
    const [doc, head] = await titles();
    assert.equal(doc, `${head} — Vesk`);
    await pop.close();
    await until(async () => (await count()) === 0, 'the closed pop-out forgotten');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a pop-out window starts with its side bar collapsed, and its side-bar button opens it', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: WIDE });
    await page.evaluate(() => localStorage.setItem('vesk.sideShut', '0'));
    const mainLayout = await page.evaluate(() => localStorage.getItem('vesk.split'));
    const sideShown = (p) => p.$eval('#side', (e) => e.offsetWidth > 0 && e.getBoundingClientRect().right > 0);
    for (const [size, viewport] of [['wide', WIDE], ['phone', PHONE]]) {
      const pop = await ctx.newPage();
      await pop.setViewportSize(viewport);
      await pop.goto(`${new URL(page.url()).origin}/?popout=1&popid=p_test_${size}#some-session`);
      await pop.waitForFunction(() => document.documentElement.dataset.booted === '1');
      assert.equal(await sideShown(pop), false, `${size}: collapsed at the start`);
      await pop.locator('#main [data-ref="menu"]').click();
      await until(() => sideShown(pop), `${size}: the side bar opened`);
      await pop.waitForTimeout(400);
      await pop.screenshot({ path: path.join(shots, `popout-side-open-${size}.png`) });
      if (size === 'wide') {
        // The keyboard folds and opens it there too, without storing the main window's choice.
        await pop.keyboard.press('Control+b');
        await until(async () => !(await sideShown(pop)), 'Control-B folded the side bar');
        await pop.keyboard.press('Control+b');
        await until(() => sideShown(pop), 'Control-B opened the side bar');
        // A pop-out keeps a layout of its own: its pane offers the split menu.
        assert.equal(await pop.locator('#main [data-ref="splitBtn"]').isVisible(), true, 'the split button shows');
        await pop.locator('#main [data-ref="splitBtn"]').click();
        await pop.locator('.pop-menu[data-menu="split"] .pop-item', { hasText: '左右 2 分' }).click();
        await until(async () => (await shown(pop)) === 2, 'two panes in the pop-out');
        await pop.screenshot({ path: path.join(shots, 'popout-split-wide.png') });
        assert.equal(await page.evaluate(() => localStorage.getItem('vesk.split')), mainLayout, 'the main window\'s layout is left alone');
      }
      await pop.close();
    }
    assert.equal(await page.evaluate(() => localStorage.getItem('vesk.sideShut')), '0', 'the main window\'s choice is left alone');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a ratio stored on a larger window leaves no pane under its smallest size on this one', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: { width: 1440, height: 900 } });
    const panes = () => page.$$eval('.split-panes > .session-pane', (els) => els.filter((e) => !e.hidden && e.offsetWidth > 0)
      .map((e) => [Math.round(e.getBoundingClientRect().width), Math.round(e.getBoundingClientRect().height)]));
    const divs = () => page.$$eval('#splitPanes > .split-div', (els) => els.map((d) => [d.dataset.key, Math.round(d.getBoundingClientRect().left + 3), Math.round(d.getBoundingClientRect().top + 3)]));
    for (const [preset, ratios, count] of [
      ['2', { colRatio: 0.2 }, 2],
      ['2', { colRatio: 0.8 }, 2],
      ['2v', { rowRatio: 0.2 }, 2],
      ['3', { colRatio: 0.8, rightRowRatio: 0.8 }, 3],
      ['4', { colRatio: 0.2, rowRatio: 0.8 }, 4],
    ]) {
      const stored = { preset, focus: 0, slots: [null, null, null, null], colRatio: 0.5, rowRatio: 0.5, rightRowRatio: 0.5, ...ratios };
      await page.evaluate((l) => localStorage.setItem('vesk.split', JSON.stringify(l)), stored);
      await page.reload();
      await page.waitForFunction(() => document.documentElement.dataset.booted === '1');
      await until(async () => (await panes()).length === count, `${preset}: ${count} panes`);
      const what = `${preset} ${JSON.stringify(ratios)}`;
      for (const [w, ht] of await panes()) assert.ok(w >= 399 && ht >= 319, `${what}: a pane of ${w} × ${ht}`);
      // The dividers sit where the panes meet.
      const edges = await page.$$eval('.split-panes > .session-pane', (els) => els.filter((e) => !e.hidden).map((e) => [Math.round(e.getBoundingClientRect().right), Math.round(e.getBoundingClientRect().bottom)]));
      for (const [key, x, y] of await divs()) {
        const near = key === 'colRatio' ? edges.some(([r]) => Math.abs(r - x) <= 2) : edges.some(([, b]) => Math.abs(b - y) <= 2);
        assert.ok(near, `${what}: the ${key} divider at a pane's edge`);
      }
      if (preset === '4') await snapWide(page, 'split-stored-ratio-clamped');
      assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('vesk.split'))).colRatio, stored.colRatio, `${what}: the stored ratio stays`);
    }
    await page.evaluate(() => localStorage.removeItem('vesk.split'));
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('the split menu says what a preset that does not fit lacks, judged as the fit is', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: DESKTOP });
    const stage = () => page.$eval('#splitPanes', (e) => ({ w: e.clientWidth, h: e.clientHeight }));
    // The stage at an exact size: the window grows or shrinks by what the stage lacks.
    const sized = async (w, ht) => {
      for (let i = 0; i < 4; i++) {
        const s = await stage();
        if (s.w === w && s.h === ht) return;
        const v = page.viewportSize();
        await page.setViewportSize({ width: v.width + w - s.w, height: v.height + ht - s.h });
        await page.waitForTimeout(100);
      }
      assert.deepEqual(await stage(), { w, h: ht });
    };
    for (const [w, ht, label, hint] of [
      [800, 700, '左右 2 分', '需更宽'],
      [801, 700, '左右 2 分', ''],
      [801, 640, '上下 2 分', '窗口偏小'],
      [801, 640, '2×2 四分屏', '窗口偏小'],
      [800, 641, '2×2 四分屏', '需更宽'],
    ]) {
      await sized(w, ht);
      await page.locator('#splitBtn').click();
      const item = page.locator('.pop-menu[data-menu="split"] .pop-item', { hasText: label });
      await item.waitFor();
      assert.equal(await item.locator('.pop-hint').count() ? await item.locator('.pop-hint').textContent() : '', hint, `${label} at ${w} × ${ht}`);
      assert.equal(await item.isDisabled(), !!hint, `${label} at ${w} × ${ht}`);
      if (w === 800 && ht === 700) await page.screenshot({ path: path.join(shots, 'split-menu-narrow.png') });
      await page.keyboard.press('Escape');
    }
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('on a loopback wide screen no pane offers the computer view of this very machine', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: { width: 1440, height: 900 } });
    await page.evaluate(async () => (await import('/panes/split.js')).setSplitPreset('3'));
    await until(async () => (await page.locator('.split-panes > .session-pane').count()) === 3, 'three panes');
    const offered = () => page.$$eval('.session-pane [data-ref="computerBtn"], #computerBtn', (els) => [...new Set(els)].map((b) => !b.hidden));
    assert.equal((await offered()).length, 3);
    assert.deepEqual(await offered(), [false, false, false]);
    // Focus moving to another pane keeps them so.
    await page.locator('.split-panes > .session-pane[data-slot="1"]').click({ position: { x: 200, y: 300 } });
    assert.deepEqual(await offered(), [false, false, false]);
    await snapWide(page, 'split-three-no-computer');
    await page.evaluate(async () => (await import('/panes/split.js')).setSplitPreset('1'));
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('the browser button of every pane opens the view, not only the first pane\'s', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: WIDE });
    await page.evaluate(async () => (await import('/panes/split.js')).setSplitPreset('2'));
    await until(async () => (await page.locator('.split-panes > .session-pane').count()) === 2, 'two panes');
    const open = () => call(page, 'browser.isOpen');
    await page.click('.split-panes > .session-pane[data-slot="1"] [data-ref="browserBtn"]');
    await until(() => open(), 'the browser view open from the second pane');
    assert.equal(await focused(page), 1);
    await snapWide(page, 'split-second-pane-browser');
    await page.click('.split-panes > .session-pane[data-slot="1"] [data-ref="browserBtn"]');
    await until(async () => !(await open()), 'the browser view closed by the same button');
    await page.click('.split-panes > .session-pane[data-slot="0"] [data-ref="browserBtn"]');
    await until(() => open(), 'the browser view open from the first pane');
    await call(page, 'browser.close');
    await page.evaluate(async () => (await import('/panes/split.js')).setSplitPreset('1'));
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a divider drags the column ratio, keeps it after a reload and a double click evens it', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: DESKTOP });
    await page.evaluate(async () => (await import('/panes/split.js')).setSplitPreset('2'));
    const div = page.locator('#splitPanes .split-div.col');
    await div.waitFor();
    const stage = await page.locator('#splitPanes').boundingBox();
    const d = await div.boundingBox();
    await page.mouse.move(d.x + d.width / 2, d.y + 100);
    await page.mouse.down();
    // Far past the edge: the ratio stops where the narrower pane keeps its minimum width.
    await page.mouse.move(stage.x + 20, d.y + 100, { steps: 6 });
    await page.locator('#splitPanes .split-ratio').waitFor();
    await page.mouse.up();
    const lo = Math.max(0.2, 400 / stage.width);
    await until(async () => Math.abs((await stored(page))?.colRatio - lo) < 0.01, `the clamped ratio stored ${lo} ${JSON.stringify(await stored(page))}`);
    const left = await page.locator('.split-panes > .session-pane[data-slot="0"]').boundingBox();
    assert.ok(Math.abs(left.width - stage.width * lo) < 12, `left pane ${left.width} of ${stage.width}`);
    assert.equal(await page.locator('#splitPanes .split-ratio').count(), 0);

    await page.reload();
    await page.locator('#splitPanes .split-div.col').waitFor();
    assert.ok(Math.abs((await stored(page)).colRatio - lo) < 0.01);
    await page.locator('#splitPanes .split-div.col').dblclick();
    await until(async () => (await stored(page))?.colRatio === 0.5, 'the even ratio');
    const after = await page.locator('.split-panes > .session-pane[data-slot="0"]').boundingBox();
    assert.ok(Math.abs(after.width - stage.width / 2) < 12);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('an empty slot of a split shows its place in the layout and how to fill it', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: { width: 1440, height: 900 } });
    await until(async () => !!(await stored(page))?.slots?.[0], 'the boot view in the layout');
    await page.evaluate(async () => (await import('/panes/split.js')).setSplitPreset('3'));
    const slot = page.locator('.split-panes > .session-pane[data-slot="2"] .empty-slot');
    await slot.waitFor();
    assert.equal(await slot.locator('h2').textContent(), '开始新会话');
    assert.equal(await slot.locator('p').textContent(), '直接输入发送新建会话，或从左侧目录点选 / 拖入已有会话');
    // The icon lights this slot's cell of the three.
    assert.deepEqual(await slot.locator('.icon-split-cell rect').evaluateAll((rs) => rs.map((r) => r.getAttribute('fill'))), ['none', 'none', 'currentColor']);
    // Its composer is the new-session one.
    assert.equal(await page.locator('.split-panes > .session-pane[data-slot="2"] .thread.new-canvas').count(), 1);
    await page.screenshot({ path: `${process.env.VESK_SHOTS || '/tmp'}/split-empty-slot-desktop.png` });
    await page.evaluate(async () => (await import('/panes/split.js')).setSplitPreset('1'));
    await until(async () => (await shown(page)) === 1, 'back to one pane');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('dragging another pane\'s scroll bar scrolls it and leaves the focus where it was', async () => {
    // Scroll bars of their own: a headless browser draws none by default.
    const browser = await launchBrowser({ scrollBars: true });
    try {
      const { ctx, page, errors } = await pairedPage(browser, env.svc, { viewport: WIDE });
      await until(async () => !!(await stored(page))?.slots?.[0], 'the boot view in the layout');
      await page.evaluate(async () => (await import('/panes/split.js')).setSplitPreset('2'));
      await until(async () => (await shown(page)) === 2, 'two panes');
      // A long conversation in the second pane (a tall block stands for it).
      const bar = await page.evaluate(() => {
        const sc = document.querySelector('.split-panes > .session-pane[data-slot="1"] .scroll');
        sc.append(Object.assign(document.createElement('div'), { className: 'probe-tall' }));
        sc.lastChild.style.height = '6000px';
        const r = sc.getBoundingClientRect();
        return { x: r.left + sc.clientLeft + sc.clientWidth + (sc.offsetWidth - sc.clientWidth - sc.clientLeft) / 2, y: r.top + 80, inner: r.left + sc.clientWidth / 2, width: sc.offsetWidth - sc.clientWidth };
      });
      assert.ok(bar.width > 0, 'the scroller draws its scroll bar');
      const top = () => page.$eval('.split-panes > .session-pane[data-slot="1"] .scroll', (e) => e.scrollTop);
      // [what, where the press lands and drags, the pane focused afterwards]
      const cases = [
        ['a drag on its scroll bar', bar.x, 0],
        ['a press inside its conversation', bar.inner, 1],
      ];
      for (const [what, x, after] of cases) {
        await page.mouse.click(300 + 200, 300);  // the first pane, focused
        await until(async () => (await focused(page)) === 0, 'the first pane focused');
        const was = await top();
        await page.mouse.move(x, bar.y);
        await page.mouse.down();
        await page.mouse.move(x, bar.y + 200, { steps: 5 });
        await page.mouse.up();
        await page.waitForTimeout(200);
        if (after === 0) assert.ok((await top()) > was, `${what} scrolls the pane`);
        assert.equal(await focused(page), after, what);
      }
      await page.screenshot({ path: `${shots}/split-scroll-bar.png` });
      await page.evaluate(async () => (await import('/panes/split.js')).setSplitPreset('1'));
      assert.deepEqual(errors, []);
      await ctx.close();
    } finally {
      await browser.close();
    }
  });

  test('a press on another pane\'s split button leaves the focus; one on its other buttons moves it', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: WIDE });
    await until(async () => !!(await stored(page))?.slots?.[0], 'the boot view in the layout');
    await page.evaluate(async () => (await import('/panes/split.js')).setSplitPreset('2'));
    await until(async () => (await shown(page)) === 2, 'two panes');
    const second = '.split-panes > .session-pane[data-slot="1"]';
    // [what is pressed in the second pane, the pane focused afterwards]
    const cases = [
      ['[data-ref="splitBtn"]', 0],
      ['[data-ref="files"]', 1],
    ];
    for (const [sel, after] of cases) {
      await page.mouse.click(500, 300);  // the first pane, focused
      await until(async () => (await focused(page)) === 0, 'the first pane focused');
      await page.locator(`${second} ${sel}`).click();
      await page.waitForTimeout(200);
      assert.equal(await focused(page), after, sel);
      if (after === 0) await page.screenshot({ path: `${shots}/split-menu-other-pane.png` });
      await page.keyboard.press('Escape');
    }
    await page.evaluate(async () => (await import('/panes/split.js')).setSplitPreset('1'));
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('the keyboard toggles the split and moves the focus between panes', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: DESKTOP });
    // The boot puts the pane's first view into the layout; keys before that would race it.
    await until(async () => !!(await stored(page))?.slots?.[0], 'the boot view in the layout');
    await page.evaluate(async () => (await import('/panes/split.js')).setSplitPreset('1'));
    await until(async () => (await shown(page)) === 1, 'one pane');
    await page.keyboard.press('Control+Backslash');
    await until(async () => (await shown(page)) === 2, 'two panes after Ctrl-\\');
    assert.equal((await stored(page)).preset, '2');
    await page.locator('body').press('Alt+2');
    await until(async () => (await focused(page)) === 1, 'the second pane focused by Alt-2');
    await page.keyboard.press('Control+Alt+ArrowLeft');
    await until(async () => (await focused(page)) === 0, 'the left pane focused by Ctrl-Alt-Left');
    // Nothing lies further left, and there is no third pane: the focus stays.
    await page.keyboard.press('Control+Alt+ArrowLeft');
    await page.keyboard.press('Alt+3');
    assert.equal(await focused(page), 0);

    // Four panes: the arrows walk the grid.
    await page.evaluate(async () => (await import('/panes/split.js')).setSplitPreset('4'));
    await until(async () => (await shown(page)) === 4, 'four panes');
    await page.locator('#splitPanes .split-div.row').waitFor();
    await page.keyboard.press('Control+Alt+ArrowDown');
    await until(async () => (await focused(page)) === 2, 'the pane below');
    await page.keyboard.press('Control+Alt+ArrowRight');
    await until(async () => (await focused(page)) === 3, 'the pane below right');
    await snap(page, 'split-four');
    await page.evaluate(async () => (await import('/panes/split.js')).setSplitPreset('1'));
    await until(async () => (await shown(page)) === 1, 'back to one pane');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('sub-session bar', () => {
  test('shows working sub-sessions first, keeps a finished one for the grace time, and the way back', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: DESKTOP });
    const out = await page.evaluate(async () => {
      const K = await import('/panes/kids.js');
      const row = (session, extra) => ({ session, host: 'local', title: session, ...extra });
      const rows = [
        row('top'),
        row('k-busy', { parent: 'top', live: true, status: 'busy', made: 1 }),
        row('k-wait', { parent: 'top', live: true, status: 'waiting', made: 2 }),
        row('k-stop', { parent: 'top', live: true, status: 'idle', stopped: true, made: 3 }),
        row('k-idle', { parent: 'top', live: true, status: 'idle', made: 4 }),
        row('k-other-host', { parent: 'top', host: 'far', live: true, status: 'busy' }),
        row('k-of-other', { parent: 'else', live: true, status: 'busy' }),
      ];
      const pane = { state: { current: 'top' } };
      const ids = (r) => r.items.map((i) => i.id);
      const res = {};
      res.first = K.barItems(pane, rows, 1000);
      // The busy one finishes: still shown until the grace time has passed.
      rows[1] = { ...rows[1], status: 'idle' };
      res.grace = ids(K.barItems(pane, rows, 2000));
      res.graceEnd = ids(K.barItems(pane, rows, 2000 + K.GRACE_MS - 1));
      res.gone = ids(K.barItems(pane, rows, 2000 + K.GRACE_MS));
      // Inside a sub-session: its siblings and the way back to the top session.
      const inKid = { state: { current: 'k-wait' } };
      const r = K.barItems(inKid, rows, 9000);
      res.inKid = { ids: ids(r), back: r.back?.session };
      // Drawn into a bar: the tags and the back pill.
      const { state } = await import('/core/state.js');
      const was = state.overview;
      state.overview = { ...was, sessions: rows };
      const draw = (current) => {
        const bar = document.createElement('div');
        K.renderKids({ state: { current }, refs: { kids: bar } });
        return [...bar.children].map((b) => `${b.className}|${b.textContent}`);
      };
      // The host's own shape: `finished`, no `running`.
      K.setAgents('top', [{ id: 'ag1', finished: false, description: '检查依赖' }, { id: 'ag2', finished: true }]);
      res.drawn = draw('top');
      res.drawnInKid = draw('k-stop');
      K.setAgents('top', []);
      state.overview = was;
      return res;
    });
    assert.deepEqual(out.first.items.map((i) => [i.id, i.level]), [['k-wait', 3], ['k-stop', 4], ['k-busy', 2]]);
    assert.equal(out.first.back, null);
    assert.deepEqual(out.grace, ['k-wait', 'k-stop', 'k-busy']);
    assert.deepEqual(out.graceEnd, ['k-wait', 'k-stop', 'k-busy']);
    assert.deepEqual(out.gone, ['k-wait', 'k-stop']);
    assert.deepEqual(out.inKid, { ids: ['k-stop'], back: 'top' });
    assert.deepEqual(out.drawn, ['kid-pill session waiting|k-wait待确认', 'kid-pill session stopped|k-stop已中断', 'kid-pill agent|检查依赖']);
    assert.deepEqual(out.drawnInKid, ['kid-pill back|top', 'kid-pill session waiting|k-wait待确认', 'kid-pill agent|检查依赖']);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('the bar grows in when a sub-session starts and folds away when the last one is gone', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: DESKTOP });
    const out = await page.evaluate(async () => {
      const K = await import('/panes/kids.js');
      const { state } = await import('/core/state.js');
      const kid = { session: 'k-run', host: 'local', title: '子会话乙', parent: 'top', live: true, status: 'busy', made: 1 };
      const base = [...(state.overview?.sessions || []), { session: 'top', host: 'local', title: 'top' }];
      const bar = Object.assign(document.createElement('div'), { className: 'kids', hidden: true });
      document.body.append(bar);
      const pane = { state: { current: 'top' }, refs: { kids: bar } };
      const heights = (a) => a.effect.getKeyframes().map((f) => f.height);
      const res = {};
      state.overview = { ...state.overview, sessions: [...base, kid] };
      K.renderKids(pane);
      const grow = bar.getAnimations();
      res.grow = { hidden: bar.hidden, n: grow.length, heights: grow.map(heights)[0] };
      await Promise.all(grow.map((a) => a.finished));
      // The last one finished and its grace passed: the bar folds, then hides.
      state.overview = { ...state.overview, sessions: base };
      K.clearPaneKidGrace(pane);
      K.renderKids(pane);
      const fold = bar.getAnimations();
      res.fold = { hidden: bar.hidden, pills: bar.children.length, n: fold.length, heights: fold.map(heights)[0] };
      await Promise.all(fold.map((a) => a.finished));
      await new Promise((r) => setTimeout(r, 20));
      res.after = { hidden: bar.hidden, pills: bar.children.length };
      return res;
    });
    assert.equal(out.grow.hidden, false);
    assert.equal(out.grow.n, 1, 'the bar grows in');
    assert.equal(out.grow.heights[0], '0px');
    assert.deepEqual([out.fold.hidden, out.fold.pills, out.fold.n], [false, 1, 1], 'the pill stays while the bar folds');
    assert.equal(out.fold.heights.at(-1), '0px');
    assert.deepEqual(out.after, { hidden: true, pills: 0 });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a sub-session pill dragged over the conversation splits the view there; Escape or a lost focus gives it up, a finger drags nothing', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: WIDE });
    await page.evaluate(async () => {
      const K = await import('/panes/kids.js');
      const { state } = await import('/core/state.js');
      const rows = [{ session: 'top', host: 'local', title: 'top' },
        { session: 'k-busy', host: 'local', title: '子会话甲', parent: 'top', live: true, status: 'busy', made: 1 }];
      state.overview = { ...state.overview, sessions: [...(state.overview?.sessions || []), ...rows] };
      const bar = Object.assign(document.createElement('div'), { className: 'kids test-kids' });
      bar.style.cssText = 'position:fixed;left:8px;top:8px;z-index:99';
      document.body.append(bar);
      globalThis.testPane = { state: { current: 'top' }, refs: { kids: bar } };
      K.renderKids(globalThis.testPane);
    });
    const pill = page.locator('.test-kids .kid-pill.session');
    const from = await pill.boundingBox();
    const stage = await page.locator('#splitPanes').boundingBox();
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(stage.x + stage.width * 0.8, stage.y + stage.height / 2, { steps: 8 });
    await page.locator('.split-drop', { hasText: '松手在右侧分屏' }).waitFor();
    assert.match(await page.locator('.split-drop').textContent(), /「子会话甲」/);
    fs.mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, 'kid-pill-drag-wide.png') });
    await page.mouse.up();
    await until(async () => (await stored(page))?.preset === '2', 'two panes');
    assert.equal((await stored(page)).slots[1], 'k-busy');
    await snapWide(page, 'kid-pill-dropped');
    assert.equal(await page.locator('.split-drop').count(), 0);
    assert.equal(await page.locator('.drag-ghost').count(), 0);
    // Escape gives a drag up; nothing changes.
    await page.evaluate(async () => (await import('/panes/split.js')).setSplitPreset('1'));
    await until(async () => (await stored(page))?.preset === '1', 'one pane again');
    const again = await pill.boundingBox();
    await page.mouse.move(again.x + again.width / 2, again.y + again.height / 2);
    await page.mouse.down();
    await page.mouse.move(stage.x + stage.width * 0.8, stage.y + stage.height / 2, { steps: 8 });
    await page.locator('.split-drop').waitFor();
    await page.keyboard.press('Escape');
    await page.mouse.up();
    assert.equal(await page.locator('.split-drop').count(), 0);
    assert.equal((await stored(page)).preset, '1');
    // The window losing focus gives it up too.
    await page.mouse.move(again.x + again.width / 2, again.y + again.height / 2);
    await page.mouse.down();
    await page.mouse.move(stage.x + stage.width * 0.8, stage.y + stage.height / 2, { steps: 8 });
    await page.locator('.split-drop').waitFor();
    await page.evaluate(() => dispatchEvent(new Event('blur')));
    assert.equal(await page.locator('.split-drop').count(), 0);
    assert.equal(await page.locator('.drag-ghost').count(), 0);
    await page.mouse.up();
    assert.equal((await stored(page)).preset, '1');
    // A finger never lifts a pill (only a mouse drags one out).
    const lifted = await page.evaluate(([x, y, tx, ty]) => {
      const pill = document.querySelector('.test-kids .kid-pill.session');
      const ev = (type, cx, cy, on) => (on || window).dispatchEvent(new PointerEvent(type, { bubbles: true, pointerId: 7, pointerType: 'touch', isPrimary: true, button: 0, clientX: cx, clientY: cy }));
      ev('pointerdown', x, y, pill);
      for (let i = 1; i <= 8; i++) ev('pointermove', x + ((tx - x) * i) / 8, y + ((ty - y) * i) / 8);
      const shown = !!document.querySelector('.drag-ghost, .split-drop');
      ev('pointerup', tx, ty);
      return shown;
    }, [again.x + again.width / 2, again.y + again.height / 2, stage.x + stage.width * 0.8, stage.y + stage.height / 2]);
    assert.equal(lifted, false, 'a touch press drags nothing');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('drop card', () => {
  test('a row dragged over the conversation shows the layout it makes with its own cell lit', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: WIDE });
    await page.evaluate(async () => {
      const hosts = await import('/hosts/hosts.js');
      const now = Date.now();
      const row = (session) => ({ key: session, session, title: `会话${session}`, folder: '/home/u/p', touched: now, made: now, at: now });
      (await import('/core/bus.js')).call('live.onHost', hosts.get(), { sessions: [row('A'), row('B'), row('C')] });
    });
    await page.locator('#list .session-row[data-sid="A"]').click();
    await until(async () => (await stored(page))?.slots?.[0] === 'A', 'A in the pane');
    const stage = await page.locator('#splitPanes').boundingBox();
    // The drawn cells of the card: how many, and the lit one as x,y,width,height.
    const cells = () => page.$eval('.split-drop', (c) => {
      const rects = [...c.querySelectorAll('.icon-split-cell rect')];
      const lit = rects.find((r) => r.getAttribute('fill') === 'currentColor');
      return [rects.length, lit ? ['x', 'y', 'width', 'height'].map((a) => lit.getAttribute(a)).join() : ''];
    });
    const cases = [
      // [the row dragged, where over the stage (fractions), the label, the cells and the lit one, dropped?]
      ['C', [0.3, 0.1], '松手在上方分屏', [2, '3,3,18,8.5'], false],
      ['B', [0.8, 0.5], '松手在右侧分屏', [2, '12.5,3,8.5,18'], true],
      // A left, B right from here on.
      ['C', [0.02, 0.5], '松手拆分为左 1 右 2（左栏）', [3, '3,3,8.5,18'], false],
      ['C', [0.9, 0.95], '松手拆分为左 1 右 2（右下）', [3, '12.5,12.5,8.5,8.5'], false],
      ['C', [0.75, 0.5], '松手替换此分栏', [2, '12.5,3,8.5,18'], false],
    ];
    for (const [sid, [fx, fy], label, want, release] of cases) {
      const from = await page.locator(`#list .session-row[data-sid="${sid}"]`).boundingBox();
      await page.mouse.move(from.x + 40, from.y + from.height / 2);
      await page.mouse.down();
      await page.mouse.move(from.x + 60, from.y + from.height / 2 + 20, { steps: 4 });
      await page.mouse.move(stage.x + stage.width * fx, stage.y + stage.height * fy, { steps: 8 });
      await page.locator('.split-drop', { hasText: label }).waitFor();
      if (release) await page.screenshot({ path: path.join(shots, 'drop-card-wide.png') });
      assert.deepEqual(await cells(), want, label);
      if (!release) await page.keyboard.press('Escape');
      await page.mouse.up();
      await page.locator('.split-drop').waitFor({ state: 'detached' });
      if (release) await until(async () => (await stored(page))?.preset === '2', 'two panes');
    }
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});
