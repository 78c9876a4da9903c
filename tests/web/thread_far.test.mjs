// The thread far from its end, with the real Claude Code CLI against the
// scripted fake: turns far out of view give their elements up and come back
// as they were (reading spot, inner scroll offsets), and pictures a reply
// names load through the file action while protected ones stay out.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startClaudeStack, stopClaudeStack } from './claude.mjs';
import { PHONE, WIDE, pairedPage, shots, snap } from './service.mjs';
import { PNG, prependTurns } from './transcripts.mjs';

let api;
let svc;
let browser;
let work;

before(async () => {
  ({ api, svc, browser } = await startClaudeStack());
  if (!api) return;
  work = api.workFolder('far');
  await api.setDefault({ blocks: [{ text: '标题' }] });
});
after(() => stopClaudeStack({ api, svc, browser }));

async function open(id) {
  const got = await pairedPage(browser, svc);
  await got.page.evaluate((h) => { location.hash = h; }, `#${id}`);
  return got;
}
const newSession = async (title, prompt) => (await svc.cli(['new', work, '--model', 'sonnet', '--effort', 'high', '--title', title, prompt])).trim();
const idle = (id) => svc.cli(['wait', id, '--timeout', '60']);

const LONG_LINE = `const wide = 1; // 很长的一行 ${'abcdefghij'.repeat(60)}`;

describe('thread far from its end', () => {
  test('far turns give way to placeholders and come back with the reading spot and their inner scroll', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    await api.push({ blocks: [{ text: '最后的回答。' }] });
    const id = await newSession('很长的对话', '最后的问题');
    await idle(id);
    const N = 400;
    prependTurns(api, id, N, { answer: (i) => (i === N - 3 ? `宽代码：\n\n\`\`\`js\n${LONG_LINE}\n\`\`\`` : undefined) });
    const { ctx, page, errors } = await open(id);
    await page.waitForFunction(() => [...document.querySelectorAll('#thread pre')].some((p) => p.textContent.includes('很长的一行')), null, { timeout: 20000 });
    // Scroll the wide code block sideways.
    const key = await page.evaluate(() => {
      const pre = [...document.querySelectorAll('#thread pre')].find((p) => p.textContent.includes('很长的一行'));
      pre.scrollIntoView({ block: 'center' });
      pre.scrollLeft = 120;
      return pre.closest('.turn').dataset.key;
    });
    // Page back until that turn is far below and gave up its element.
    await page.waitForFunction(async (k) => {
      const sc = document.getElementById('scroll');
      sc.dispatchEvent(new WheelEvent('wheel'));
      sc.scrollTop = 0;
      sc.dispatchEvent(new Event('scroll'));
      return document.querySelector(`#thread > .turn.shelved[data-key="${k}"]`) && (await import('/core/state.js')).state.items.length > 500;
    }, key, { timeout: 30000, polling: 300 });
    // Most of what was read keeps only its place.
    await page.waitForFunction(() => document.querySelectorAll('#thread > .turn.shelved').length > document.querySelectorAll('#thread > .turn').length / 2,
      null, { timeout: 10000 });

    // A jump into the released middle: the turn at the top edge stays put while its neighbours are rebuilt.
    const spot = await page.evaluate(() => {
      const sc = document.getElementById('scroll');
      sc.dispatchEvent(new WheelEvent('wheel'));
      const far = [...document.querySelectorAll('#thread > .turn.shelved')];
      const el = far[Math.floor(far.length / 2)];
      const top = sc.getBoundingClientRect().top;
      sc.scrollTop += el.getBoundingClientRect().top - top + 10;
      return { key: el.dataset.key, top: el.getBoundingClientRect().top };
    });
    await page.waitForFunction(() => {
      const sc = document.getElementById('scroll');
      const r = sc.getBoundingClientRect();
      return ![...document.querySelectorAll('#thread > .turn.shelved')].some((c) => { const b = c.getBoundingClientRect(); return b.bottom > r.top && b.top < r.bottom; });
    }, null, { timeout: 10000 });
    const kept = await page.evaluate((k) => {
      const el = document.querySelector(`#thread > .turn[data-key="${k}"]`);
      return { top: el.getBoundingClientRect().top, text: el.innerText };
    }, spot.key);
    assert.ok(Math.abs(kept.top - spot.top) < 2, `the turn at the top moved from ${spot.top} to ${kept.top}`);
    assert.match(kept.text, /第 \d+ 个回答/);
    await snap(page, 'thread-far-middle');

    // Back at the end the wide code block is rebuilt where it was scrolled.
    await page.waitForFunction((k) => {
      const sc = document.getElementById('scroll');
      sc.dispatchEvent(new WheelEvent('wheel'));
      sc.scrollTop = sc.scrollHeight;
      const el = document.querySelector(`#thread > .turn[data-key="${k}"]`);
      return el && !el.classList.contains('shelved') && el.querySelector('pre');
    }, key, { timeout: 10000, polling: 200 });
    const left = await page.evaluate((k) => document.querySelector(`#thread > .turn[data-key="${k}"] pre`).scrollLeft, key);
    assert.equal(left, 120);
    assert.match(await page.evaluate(() => document.getElementById('thread').innerText), /最后的回答。/);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('pictures a reply names load through the file action; protected and escaping paths are refused', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    fs.mkdirSync(path.join(work, 'shots'), { recursive: true });
    fs.writeFileSync(path.join(work, 'shots', 'shot.png'), Buffer.from(PNG, 'base64'));
    fs.mkdirSync(path.join(api.home, '.ssh'), { recursive: true });
    fs.writeFileSync(path.join(api.home, '.ssh', 'peek.png'), Buffer.from(PNG, 'base64'));
    await api.push({ blocks: [{ text: '截图在这里：\n\n`shots/shot.png`\n\n另一张：`~/.ssh/peek.png`' }] });
    const id = await newSession('截图', '给我看截图');
    await idle(id);
    const { ctx, page, errors } = await open(id);
    await page.waitForFunction(() => {
      const cards = [...document.querySelectorAll('#thread .reply .pic-card')];
      return cards.length === 2 && cards.every((c) => c.dataset.state === 'done' || c.dataset.state === 'failed');
    }, null, { timeout: 20000 });
    const cards = await page.evaluate(() => [...document.querySelectorAll('#thread .reply .pic-card')]
      .map((c) => ({ state: c.dataset.state, img: !!c.querySelector('img'), cap: c.querySelector('.pic-cap')?.textContent })));
    assert.deepEqual(cards, [
      { state: 'done', img: true, cap: 'shot.png' },
      { state: 'failed', img: false, cap: 'peek.png 无法加载' },
    ]);
    await snap(page, 'thread-file-picture');
    const asks = await page.evaluate(async (sid) => {
      const { api: call, sessionApi } = await import('/core/net.js');
      const out = {};
      for (const p of ['shots/shot.png', '../../../.ssh/peek.png', '~/.ssh/peek.png', 'shots/../../../../.ssh/peek.png', 'shots/missing.png', 'shots', '']) {
        try {
          const r = await call(sessionApi(sid, 'file'), { path: p });
          const res = await fetch(`/h/1/file/${r.ticket}`);
          out[p] = { kind: r.kind, name: r.name, size: r.size, got: (await res.arrayBuffer()).byteLength, variant: res.headers.get('X-Vesk-Image-Variant') };
        } catch (e) {
          out[p] = { status: e.status, error: e.message };
        }
      }
      return out;
    }, id);
    const size = fs.statSync(path.join(work, 'shots', 'shot.png')).size;
    const refused = { status: 403, error: '文件受保护，无法查看' };
    assert.deepEqual(asks, {
      'shots/shot.png': { kind: 'image', name: 'shot.png', size, got: size, variant: 'original' },
      '../../../.ssh/peek.png': refused,
      '~/.ssh/peek.png': refused,
      'shots/../../../../.ssh/peek.png': refused,
      'shots/missing.png': { status: 404, error: '文件不存在' },
      shots: { status: 400, error: '这不是一个文件' },
      '': { status: 400, error: '没有指定文件' },
    });
    // A ticket serves only the device it was issued to.
    const ticket = await page.evaluate(async (sid) => {
      const { api: call, sessionApi } = await import('/core/net.js');
      return (await call(sessionApi(sid, 'file'), { path: 'shots/shot.png' })).ticket;
    }, id);
    const other = await pairedPage(browser, svc);
    const status = (p) => p.evaluate(async (t) => (await fetch(`/h/1/file/${t}`)).status, ticket);
    assert.deepEqual([await status(page), await status(other.page)], [200, 404]);
    await other.ctx.close();
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('the back-to-latest button comes up while the reader is still scrolling up, not only once they stop', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    await api.push({ blocks: [{ text: '末尾的回答。' }] });
    const id = await newSession('一路往上', '开始');
    await idle(id);
    prependTurns(api, id, 60);
    for (const viewport of [WIDE, PHONE]) {
      const { ctx, page, errors } = await pairedPage(browser, svc, { viewport });
      await page.evaluate((h) => { location.hash = h; }, `#${id}`);
      await page.waitForFunction(() => document.querySelector('#thread .turn:last-child')?.textContent.includes('末尾的回答。'));
      const box = await page.locator('#main .scroll').boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      // One long flick upwards: a wheel step every 40 ms for about a second.
      await page.evaluate(() => {
        const btn = document.querySelector('#main .to-end');
        window.__shownAt = 0;
        new MutationObserver(() => { if (!btn.hidden && !window.__shownAt) window.__shownAt = performance.now(); })
          .observe(btn, { attributes: true, attributeFilter: ['hidden'] });
      });
      const started = await page.evaluate(() => performance.now());
      for (let i = 0; i < 25; i++) {
        await page.mouse.wheel(0, -60);
        await page.waitForTimeout(40);
      }
      const seen = await page.evaluate(() => ({ at: window.__shownAt, now: performance.now(), label: document.querySelector('#main .to-end').textContent }));
      await page.screenshot({ path: path.join(shots, `thread-to-end-scrolling-${viewport.width}.png`) });
      assert.ok(seen.at, `shown before the flick ended (${viewport.width})`);
      assert.ok(seen.at - started < 600, `shown soon after it was wanted: ${Math.round(seen.at - started)} ms (${viewport.width})`);
      assert.equal(seen.label, '回到最新');
      assert.deepEqual(errors, []);
      await ctx.close();
    }
  });

  // A confirmation card makes the dock taller: the button that leads back to
  // the latest turn must stay above it, not over the card's buttons.
  test('the back-to-latest button stays above a confirmation card in the dock', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    await api.push({ blocks: [{ text: '先说好了。' }] });
    const made = await svc.admin('POST', '/api/sessions', { workspace: work, agent: 'claude', skipPermissions: 'false', name: '等确认', prompt: '开始' });
    assert.equal(made.status, 200, JSON.stringify(made.json));
    const id = made.json.session;
    await idle(id);
    prependTurns(api, id, 40);
    const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: PHONE });
    await page.evaluate((h) => { location.hash = h; }, `#${id}`);
    await page.waitForFunction(() => document.querySelector('#thread .turn:last-child')?.textContent.includes('先说好了。'));
    await api.push({ blocks: [{ tool: 'Bash', input: { command: 'touch made.txt', description: '建个文件' } }] });
    await api.push({ blocks: [{ text: '建好了。' }] });
    await svc.cli(['send', id, '建个文件']);
    await page.waitForSelector('#main .ask-card.confirm .ask-allow', { timeout: 30000 });
    for (const viewport of [PHONE, WIDE]) {
      await page.setViewportSize(viewport);
      const box = await page.locator('#main .scroll').boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 3);
      await page.mouse.wheel(0, -1500);
      await page.waitForFunction(() => {
        const b = document.querySelector('#main .to-end');
        return b && !b.hidden && b.textContent === '有待确认';
      }, null, { timeout: 10000 });
      const at = await page.evaluate(() => {
        const r = (s) => document.querySelector(s).getBoundingClientRect();
        return { button: r('#main .to-end').bottom, card: r('#main .ask-card.confirm').top };
      });
      await page.screenshot({ path: path.join(shots, `thread-to-end-above-card-${viewport.width}.png`) });
      assert.ok(at.button <= at.card, `the button (bottom ${at.button}) clear of the card (top ${at.card}) at ${viewport.width}`);
      await page.click('#main .to-end');
    }
    await page.click('#main .ask-card.confirm .ask-allow');
    await page.waitForFunction(() => document.getElementById('thread').textContent.includes('建好了。'), null, { timeout: 30000 });
    await idle(id);
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});
