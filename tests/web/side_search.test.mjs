// The side bar's search in conversation contents and the filter menu's chip
// order, with the real Claude Code program against the loopback Messages
// API: a word only a reply holds shows its session with the matching line,
// a click opens the thread at that turn with the word highlighted, the
// user's own words are marked as theirs, title hits (listed and archived)
// jump, and chips dragged or moved by keyboard keep their order.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe } from 'node:test';

import { claudeTest, startClaudeStack, stopClaudeStack } from './claude.mjs';
import { PHONE, pairedPage, shots, snap } from './service.mjs';
import { prependTurns } from './transcripts.mjs';

let api;
let svc;
let browser;
const ids = {};

before(async () => {
  // The service keeps its conversation index in the test's home.
  // The test build of the service adds a fake agent, so there are two agents' chips.
  ({ api, svc, browser } = await startClaudeStack({ program: process.env.VESK_FAKE_AGENT_SERVE,
    env: (a) => ({ VESK_INDEX: path.join(a.home, 'index.sqlite') }) }));
  if (!api) return;
  await api.setDefault({ blocks: [{ text: '好的。' }] });
  const work = api.workFolder('search');
  const make = async (name, title, prompt) => {
    ids[name] = (await svc.cli(['new', work, '--model', 'sonnet', '--effort', 'high', '--title', title, prompt])).trim();
    await svc.cli(['wait', ids[name], '--timeout', '60']);
  };
  await make('garden', '花园笔记', '请记住 marigold 这个词');
  // Older turns in front, one of whose replies alone says the word.
  prependTurns(api, ids.garden, 40, { answer: (i) => (i === 2 ? '第 2 个回答：院子里那株 snapdragon 开花了。' : undefined) });
  await make('listed', 'cornflower 笔记', '你好');
  await make('old', 'cornflower 旧稿', '请把 periwinkle 记下来');
});
after(() => stopClaudeStack({ api, svc, browser }));

const t = claudeTest(() => api);

// Until the service's index answers `q` with a hit in session `sid`.
async function indexed(page, q, sid) {
  await page.waitForFunction(async ([query, id]) => {
    const { api: call } = await import('/core/net.js');
    const got = await call(`/api/search?q=${encodeURIComponent(query)}`);
    return (got.hits || []).some((x) => x.session === id);
  }, [q, sid], { timeout: 30000, polling: 300 });
}

const current = (page) => page.evaluate(async () => (await import('/core/state.js')).state.current);
const hitRow = (page, title) => page.locator('#list .hit-row', { hasText: title });

// The current find highlight is `word`, inside the scroller's view.
const landed = (page, word) => page.waitForFunction((w) => {
  const [r] = [...(CSS.highlights.get('seek-now') || [])];
  if (!r || r.toString().toLowerCase() !== w) return false;
  const box = r.getBoundingClientRect();
  const view = document.querySelector('#main #scroll, #scroll').getBoundingClientRect();
  return box.top >= view.top && box.bottom <= view.bottom;
}, word, { timeout: 20000 });
const highlightedTurn = (page) => page.evaluate(() => {
  const [r] = [...CSS.highlights.get('seek-now')];
  return r.startContainer.parentElement.closest('.turn')?.textContent || '';
});

describe('content search in the side bar', () => {
  t('a word only a reply holds shows its session with the line; a click opens that turn highlighted', async () => {
    const { ctx, page, errors } = await pairedPage(browser, svc);
    await page.waitForSelector('#list .session-row');
    await indexed(page, 'snapdragon', ids.garden);
    await page.fill('#search', 'snapdragon');
    const hit = hitRow(page, '花园笔记');
    await hit.waitFor();
    // A reply: no lead; the snippet starts at the clause before the word, which is highlighted; no title row matches.
    assert.equal(await hit.locator('.hit-lead').count(), 0);
    assert.equal(await hit.locator('.hit-snip').textContent(), '院子里那株 snapdragon 开花了。');
    assert.equal(await hit.locator('.hit-snip .search-hl').textContent(), 'snapdragon');
    assert.equal(await page.locator('#list .session-row').count(), 0);
    await snap(page, 'side-search', { phone: (p) => p.click('#menu') });
    await hit.click();
    await landed(page, 'snapdragon');
    assert.equal(await current(page), ids.garden);
    assert.match(await highlightedTurn(page), /第 2 个回答/);
    assert.equal(await page.inputValue('#main .seek-input'), 'snapdragon');
    await snap(page, 'side-search-landed');

    // The user's own words: marked as theirs.
    await page.fill('#search', 'marigold');
    await hitRow(page, '花园笔记').locator('.hit-lead', { hasText: '我：' }).waitFor();
    assert.equal(await page.locator('#list .hit-row').count(), 1);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  t('archived hits: by content they land, by title they jump; a listed title hit jumps', async () => {
    const { ctx, page, errors } = await pairedPage(browser, svc);
    await page.waitForSelector('#list .session-row');
    // Archived once the index holds it.
    await indexed(page, 'periwinkle', ids.old);
    await svc.cli(['archive', ids.old]);
    await page.locator(`#list .session-row[data-sid="${ids.old}"]`).waitFor({ state: 'detached' });
    await page.fill('#search', 'periwinkle');
    const byContent = hitRow(page, 'cornflower 旧稿');
    await byContent.locator('.hit-lead', { hasText: '我：' }).waitFor();
    assert.equal(await byContent.locator('.hit-tag').textContent(), '已归档');
    await byContent.click();
    await landed(page, 'periwinkle');
    assert.equal(await current(page), ids.old);

    await page.fill('#search', 'cornflower');
    // The service's title hit: no line of the conversation.
    const arch = page.locator('#list .hit-row.arch-hit:not(:has(.hit-snip))', { hasText: 'cornflower 旧稿' });
    await arch.waitFor();
    assert.equal(await arch.locator('.hit-tag').textContent(), '已归档');
    await arch.click();
    await page.waitForFunction(async (id) => (await import('/core/state.js')).state.current === id, ids.old);
    await page.locator(`#list .session-row[data-sid="${ids.listed}"]`).click();
    await page.waitForFunction(async (id) => (await import('/core/state.js')).state.current === id, ids.listed);
    // A finder opened by a content hit does not open for a plain jump.
    assert.equal(await page.isHidden('#main .seek-bar'), true);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  t('on a phone a hit closes the drawer and lands', async () => {
    const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: PHONE });
    await page.click('#menu');
    await page.waitForFunction(() => document.getElementById('app').classList.contains('menu'));
    await page.fill('#search', 'snapdragon');
    await hitRow(page, '花园笔记').click();
    await landed(page, 'snapdragon');
    assert.equal(await page.evaluate(() => document.getElementById('app').classList.contains('menu')), false);
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('the filter menu', () => {
  t('agent chips reorder by dragging and by Alt with the arrows, stored at once', async () => {
    const { ctx, page, errors } = await pairedPage(browser, svc);
    await page.waitForSelector('#list .session-row');
    await page.click('#sideFilterBtn');
    await page.waitForSelector('#sideFilterMenu');
    const chips = () => page.$$eval('#sideFilterMenu .filter-chips[data-kind="agent"] .filter-chip.movable', (els) => els.map((e) => e.dataset.key));
    const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem('vesk.sideAgentOrder') || 'null'));
    const before = await chips();
    if (!process.env.VESK_FAKE_AGENT_SERVE) {
      // One agent: nothing to filter or order by.
      assert.equal(await page.locator('#sideFilterMenu .filter-chips').count(), 0);
      await ctx.close();
      return;
    }
    assert.ok(before.length >= 2, `agents: ${before}`);
    const last = before.at(-1);
    const from = await page.locator(`#sideFilterMenu .filter-chip[data-key="${last}"]`).boundingBox();
    const to = await page.locator(`#sideFilterMenu .filter-chip[data-key="${before[0]}"]`).boundingBox();
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
    await page.mouse.down();
    // Under the slop nothing starts; past it the drop mark follows the pointer.
    await page.mouse.move(from.x + from.width / 2 - 3, from.y + from.height / 2);
    assert.equal(await page.locator('#sideFilterMenu .filter-chip.dragging').count(), 0);
    await page.mouse.move(to.x + 2, to.y + to.height / 2, { steps: 5 });
    await page.locator(`#sideFilterMenu .filter-chip.drop-before[data-key="${before[0]}"]`).waitFor();
    await page.mouse.up();
    const moved = [last, ...before.slice(0, -1)];
    assert.deepEqual(await chips(), moved);
    assert.deepEqual(await stored(), moved);
    // The drop did not pick a filter: the menu stays open.
    assert.equal(await page.isVisible('#sideFilterMenu'), true);
    // The moved chip keeps the focus; Alt with the arrows moves it back one.
    await page.locator(`#sideFilterMenu .filter-chip[data-key="${last}"]`).focus();
    await page.keyboard.press('Alt+ArrowRight');
    const back = [before[0], last, ...before.slice(1, -1)];
    assert.deepEqual(await chips(), back);
    assert.deepEqual(await stored(), back);
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.key), last);
    await page.keyboard.press('Alt+ArrowLeft');
    assert.deepEqual(await stored(), moved);
    // The order is the menu's next time too.
    await page.keyboard.press('Escape');
    await page.reload();
    await page.waitForSelector('#list .session-row');
    await page.click('#sideFilterBtn');
    await page.waitForSelector('#sideFilterMenu');
    assert.deepEqual(await chips(), moved);
    // A resize closes menus: this one is shot at the desktop size only.
    fs.mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, 'side-filter-chips-desktop.png') });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  t('on a touch screen a chip moves once held still', async () => {
    if (!process.env.VESK_FAKE_AGENT_SERVE) return;
    const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: PHONE, hasTouch: true, isMobile: true });
    await page.tap('#menu');
    await page.waitForFunction(() => document.getElementById('app').classList.contains('menu'));
    await page.tap('#sideFilterBtn');
    const chip = (k) => page.locator(`#sideFilterMenu .filter-chip[data-key="${k}"]`);
    await page.waitForSelector('#sideFilterMenu .filter-chip.movable');
    const keys = await page.$$eval('#sideFilterMenu .filter-chips[data-kind="agent"] .filter-chip.movable', (els) => els.map((e) => e.dataset.key));
    const from = await chip(keys.at(-1)).boundingBox();
    const to = await chip(keys[0]).boundingBox();
    const cdp = await ctx.newCDPSession(page);
    const touch = (type, x, y) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: type === 'touchEnd' ? [] : [{ x, y }] });
    await touch('touchStart', from.x + from.width / 2, from.y + from.height / 2);
    await chip(keys.at(-1)).and(page.locator('.dragging')).waitFor();
    await touch('touchMove', to.x + 2, to.y + to.height / 2);
    await touch('touchEnd');
    const moved = [keys.at(-1), ...keys.slice(0, -1)];
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('vesk.sideAgentOrder'))), moved);
    // The lifted finger picked no filter.
    assert.equal(await page.evaluate(() => localStorage.getItem('vesk.agentFilter') || ''), '');
    await page.screenshot({ path: path.join(shots, 'side-filter-chips-phone.png') });
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

// Last: the service comes back with its index unusable (a folder where the
// file was).
describe('a host without a conversation index', () => {
  t('the side bar says content search is unavailable there, and still finds titles', async () => {
    const index = path.join(api.home, 'index.sqlite');
    await svc.restart({ between: () => {
      for (const f of fs.readdirSync(api.home)) if (f.startsWith('index.sqlite')) fs.rmSync(path.join(api.home, f), { recursive: true, force: true });
      fs.mkdirSync(index);
    } });
    const { ctx, page, errors } = await pairedPage(browser, svc);
    await page.waitForSelector('#list .session-row');
    assert.equal((await page.evaluate(() => fetch('/h/1/api/search?q=snapdragon').then((r) => r.json()))).unavailable, true);
    const note = '对话内容搜索暂不可用，仅按标题和文件夹查找';
    // A word only a reply holds: nothing found, and why.
    await page.fill('#search', 'snapdragon');
    await page.waitForFunction((n) => document.querySelector('#list .blank .blank-text')?.textContent === n, note);
    assert.equal(await page.textContent('#list .blank .blank-title'), '没有匹配的会话');
    await snap(page, 'side-search-no-index', { phone: (p) => p.click('#menu') });
    // A title still matches; the note follows the rows.
    await page.fill('#search', 'cornflower');
    await page.waitForFunction(() => document.querySelector('#list .search-off'));
    assert.equal(await page.textContent('#list .search-off'), note);
    assert.ok(await page.locator('#list .session-row', { hasText: 'cornflower 笔记' }).count() === 1);
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});
