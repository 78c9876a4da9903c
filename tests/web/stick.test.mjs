// The thread's scroller with a long reply: a pinned view stays at the bottom
// as the dock grows; scrolled up, the paragraph being read stays under the
// top edge while the files pane opens and closes; a pill clicked near the
// bottom stays put as its preview opens; with two panes and nothing focused
// the scrolling keys belong to the active pane only.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { startClaudeStack, stopClaudeStack } from './claude.mjs';
import { WIDE, pairedPage, snapWide, until } from './service.mjs';

const NEAR = 140;

let api, svc, browser, page, errors, sid;

const LONG = Array.from({ length: 60 }, (_, i) => `第 ${i + 1} 段：这一段文字足够长，好让回复占满好几屏，读者可以往上翻看再回来。`.repeat(2)).join('\n\n');

before(async () => {
  ({ api, svc, browser } = await startClaudeStack());
  if (!api) return;
  await api.setDefault({ blocks: [{ text: LONG }] });
  const folder = fs.realpathSync(api.workFolder('stick'));
  fs.writeFileSync(`${folder}/notes.txt`, 'notes\n');
  globalThis.NOTE = `${folder}/notes.txt`;
  sid = (await svc.cli(['new', folder, '--model', 'sonnet', '--effort', 'low', '--title', '长回复'])).trim();
  ({ page, errors } = await pairedPage(browser, svc, { viewport: WIDE }));
});
after(() => stopClaudeStack({ api, svc, browser }));

const scroller = () => page.evaluate(() => { const s = document.querySelector('.session-pane:not([hidden]) .scroll') || document.querySelector('#scroll'); return { top: s.scrollTop, room: s.scrollHeight - s.clientHeight - s.scrollTop, h: s.clientHeight }; });
// The reply paragraph under the top edge and how far below the edge it starts.
const reading = () => page.evaluate(() => {
  const s = document.querySelector('.session-pane:not([hidden]) .scroll') || document.querySelector('#scroll');
  const top = s.getBoundingClientRect().top;
  const p = [...s.querySelectorAll('.reply p')].find((el) => el.getBoundingClientRect().bottom > top + 8);
  return { text: p?.textContent.slice(0, 6), at: Math.round(p.getBoundingClientRect().top - top) };
});

describe('sticking to the bottom', { skip: !process.env.VESK_FAKE_MESSAGES && 'no fake Messages API runner' }, () => {
  test('pinned stays at the bottom; scrolled up keeps the paragraph through the files pane', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    await page.evaluate((s) => { location.hash = `#${encodeURIComponent(s)}`; }, sid);
    await page.waitForFunction((s) => document.querySelector('#input')?.dataset.sid === s, sid);
    await page.fill('#input', '写一段长的');
    await page.press('#input', 'Enter');
    await page.waitForSelector('text=第 60 段');
    await until(async () => (await scroller()).room < 2, 'at the bottom');
    // A taller dock keeps the pinned view at the bottom.
    await page.fill('#input', '一\n二\n三\n四\n五');
    await page.waitForTimeout(300);
    assert.ok((await scroller()).room < 2, JSON.stringify(await scroller()));
    await page.fill('#input', '');
    // Up by a hand's wheel.
    await page.mouse.move(700, 400);
    await page.mouse.wheel(0, -1200);
    await page.waitForTimeout(500);
    const before = await reading();
    await page.click('#files');
    await page.waitForTimeout(700);
    const opened = await reading();
    await snapWide(page, 'stick-files-open');
    assert.equal(opened.text, before.text, JSON.stringify([before, opened]));
    assert.ok(Math.abs(opened.at - before.at) <= 2, JSON.stringify([before, opened]));
    await page.click('#files');
    await page.waitForTimeout(700);
    const closed = await reading();
    assert.equal(closed.text, before.text, JSON.stringify([before, closed]));
    assert.ok(Math.abs(closed.at - before.at) <= 2, JSON.stringify([before, closed]));
    // A pill clicked near the bottom of a pinned view stays where it was as the preview opens.
    await page.click('.to-end');
    await until(async () => (await scroller()).room < 2, 'back at the bottom');
    await api.push({ blocks: [{ text: `${LONG}\n\n写好了：\`${globalThis.NOTE}\`` }] });
    await page.fill('#input', '再写一段');
    await page.press('#input', 'Enter');
    await page.locator('.turn:last-child .reply .ref').last().waitFor();
    await until(async () => (await scroller()).room < 2, 'at the bottom again');
    const pill = page.locator('.turn:last-child .reply .ref').last();
    const y0 = (await pill.boundingBox()).y;
    await pill.click();
    await page.waitForTimeout(800);
    const y1 = (await pill.boundingBox()).y;
    assert.ok(Math.abs(y1 - y0) <= 2, `${y0} → ${y1}`);
    assert.ok((await scroller()).room < NEAR, JSON.stringify(await scroller()));
    assert.equal(await page.evaluate(() => import('/core/state.js').then((s) => s.getActivePaneState().pinned)), true);
    await snapWide(page, 'stick-pill-preview');
    assert.deepEqual(errors, []);
  });

  test('with nothing focused, a scrolling key is a hand scroll of the active pane only', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    const other = (await svc.cli(['new', fs.realpathSync(api.workFolder('stick')), '--model', 'sonnet', '--effort', 'low', '--title', '另一个'])).trim();
    await page.evaluate(([n, a]) => import('/core/bus.js').then((b) => b.call(n, ...a)), ['split.openOther', [other]]);
    await page.waitForFunction(() => document.querySelectorAll('.session-pane:not([hidden])').length === 2);
    // The reader clicks into the long thread's pane: it is the active one, and nothing holds the focus.
    const main = await page.evaluate((s) => import('/core/state.js').then((st) => [...st.panes.values()].find((p) => p.current === s)?.paneId), sid);
    await page.click(`.session-pane[data-pane="${main}"] .thread`, { position: { x: 20, y: 20 } });
    await page.evaluate(() => document.activeElement?.blur?.());
    await page.keyboard.press('PageUp');
    const byHand = await page.evaluate(async (s) => {
      const { call } = await import('/core/bus.js');
      const st = await import('/core/state.js');
      return [...st.panes.values()].filter((p) => p.current).map((p) => [p.current === s, !!call('thread.stick', p)?.byHand()]);
    }, sid);
    assert.deepEqual(byHand.sort(), [[false, false], [true, true]]);
  });
});
