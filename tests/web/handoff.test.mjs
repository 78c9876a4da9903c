// Handing a conversation from one agent to another on the same host, from
// the page: a session of the fake agent, a picture attached, the real Claude
// Code program picked in the model menu, and the message sent. The service
// continues the session with Claude Code, carries the picture, archives the
// origin, and the page opens the continuation without showing the context.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startClaudeStack, stopClaudeStack } from './claude.mjs';
import { gradientPng } from './pictures.mjs';
import { pairedPage, shots, snap, snapWide, until } from './service.mjs';

const PNG = gradientPng(48, 32);
const program = process.env.VESK_FAKE_AGENT_SERVE;

let api, svc, browser;

before(async () => {
  if (!program) return;
  ({ api, svc, browser } = await startClaudeStack({ program }));
  if (!api) return;
  await api.setDefault({ blocks: [{ text: '好的。' }] });
});
after(() => stopClaudeStack({ api, svc, browser }));

const admin = (method, target, body) => svc.admin(method, target, body);

describe('hand-off between agents', { skip: !program && 'no test service with the fake agent' }, () => {
  test('the fake agent hands its conversation and picture to Claude Code', async (t) => {
    if (!api) return t.skip('Claude Code is not installed (run scripts/setup.sh)');
    const folder = api.workFolder('relay');
    // Accept files the session in the list, which the fake agent's rows come from.
    const made = await admin('POST', '/api/handoff/accept', { agent: 'fake', workspace: folder, title: '接力起点' });
    assert.equal(made.status, 200, JSON.stringify(made.json));
    const origin = made.json.session;

    const { ctx, page, errors } = await pairedPage(browser, svc);
    await page.click(`#list [data-sid="${origin}"]`);
    await page.waitForSelector('#input:not([disabled])');
    await page.click('#clip');
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('.attach-item[data-kind="album"]')]);
    await chooser.setFiles({ name: 'dot.png', mimeType: 'image/png', buffer: PNG });
    await page.waitForSelector('.in-pic.pic.done img');

    await page.click('#model');
    await page.click('.handoff-row[data-agent="claude"]');
    await page.waitForFunction(() => document.getElementById('hint')?.textContent.includes('已切换至 Claude Code，发送消息后继续'));
    // The button names the staged target (its model, or the agent while it has none), and stays to change it.
    const model = page.locator('#model');
    await model.waitFor({ state: 'visible' });
    assert.match(await model.textContent(), /Claude|Opus|Sonnet|Haiku/);
    await snapWide(page, 'handoff-staged');
    // While the switch is on its way the message waits at the end of the
    // thread as it will read: its words and its picture.
    let letGo;
    const gate = new Promise((r) => { letGo = r; });
    await page.route('**/api/handoff/switch', async (r) => { await gate; await r.continue().catch(() => {}); });
    await page.type('#input', '看看这张图');
    await page.press('#input', 'Enter');
    const waiting = page.locator('#thread .handoff-pending');
    await waiting.locator('img').waitFor();
    assert.match(await waiting.textContent(), /看看这张图/);
    assert.doesNotMatch(await waiting.textContent(), /\[Image/);
    await snap(page, 'handoff-on-its-way');
    letGo();

    // The continuation: Claude Code, in the origin's place, pointing back.
    const ov = () => admin('GET', '/api/sessions').then((r) => r.json);
    const next = await until(async () => (await ov()).sessions.find((r) => r.continuedFrom?.sessionId === origin), 'the continuation');
    assert.equal(next.agent || 'claude', 'claude');
    await until(async () => !(await ov()).sessions.some((r) => r.session === origin), 'the origin archived');
    await until(async () => (await api.requests()).length > 0, 'the agent asked');
    const asked = JSON.stringify((await api.requests()).at(-1).body.messages);
    assert.match(asked, /vesk-handoff-context/);
    assert.match(asked, /看看这张图/);
    assert.match(asked, /"type":"image"/, 'the picture went along');
    const stored = fs.readdirSync(path.join(svc.home, 'uploads', next.session));
    assert.ok(stored.some((f) => f.endsWith('-dot.png')), 'the picture was copied to the new session');

    // The page follows: the new session is open, the context block hidden.
    await page.waitForFunction((s) => location.hash === `#${s}`, next.session);
    await page.waitForSelector('.handoff-sep');
    assert.match(await page.textContent('.handoff-sep'), /已切换至 Claude Code/);
    await page.waitForSelector('text=看看这张图');
    assert.ok(!(await page.textContent('#thread')).includes('以下为前序会话背景摘要'));
    // One message, one bubble: the words with their picture, and no pending
    // copy left behind once the transcript has it.
    const said = page.locator('#thread .said');
    await page.waitForSelector('#thread .bubble.pending', { state: 'detached' });
    assert.equal(await said.count(), 1);
    assert.match(await said.textContent(), /看看这张图/);
    await said.locator('.pic-card[data-state="done"] img').waitFor();
    assert.equal(await said.locator('.pic-card img').evaluate((img) => img.naturalWidth), 48);
    await snap(page, 'handoff-continued');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('while one session is handed off, the others still send', async (t) => {
    if (!api) return t.skip('Claude Code is not installed (run scripts/setup.sh)');
    const folder = api.workFolder('relay-busy');
    const made = await admin('POST', '/api/handoff/accept', { agent: 'fake', workspace: folder, title: '正在交出' });
    assert.equal(made.status, 200, JSON.stringify(made.json));
    const origin = made.json.session;
    const other = (await svc.cli(['new', folder, '--model', 'sonnet', '--effort', 'high', '--title', '照常的会话'])).trim();
    const { ctx, page, errors } = await pairedPage(browser, svc);
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/api/handoff/switch', async (r) => { await held; await r.continue().catch(() => {}); });
    await page.click(`#list [data-sid="${origin}"]`);
    await page.waitForSelector('#input:not([disabled])');
    await page.click('#model');
    await page.click('.handoff-row[data-agent="claude"]');
    await page.waitForFunction(() => document.getElementById('hint')?.textContent.includes('已切换至 Claude Code，发送消息后继续'));
    await page.type('#input', '交给 Claude 接着做');
    await page.press('#input', 'Enter');
    await page.waitForSelector('#thread .handoff-pending');
    // The switch is still on its way: another session takes its message.
    await page.click(`#list [data-sid="${other}"]`);
    await page.waitForFunction((id) => document.querySelector('#input')?.dataset.sid === id, other);
    await page.type('#input', '这边照常发');
    // Its send button too: on a phone that is the way to send.
    assert.equal(await page.isDisabled('#send'), false, 'the other session\'s send button is enabled');
    await snapWide(page, 'handoff-other-session-sends');
    await page.press('#input', 'Enter');
    await until(async () => (await api.requests()).some((r) => JSON.stringify(r.body.messages).includes('这边照常发')), 'the other session\'s message', 10000)
      .catch(async () => assert.fail(`not sent; the input reads ${JSON.stringify(await page.inputValue('#input'))}`));
    release();
    const ov = () => admin('GET', '/api/sessions').then((r) => r.json);
    await until(async () => (await ov()).sessions.find((r) => r.continuedFrom?.sessionId === origin), 'the continuation');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a long chain of earlier sessions fills the screen, stops at ten with a way to the older one', async (t) => {
    if (!api) return t.skip('Claude Code is not installed (run scripts/setup.sh)');
    // Twelve hand-offs before it, one short exchange each, read from the host
    // as a service that kept them would answer.
    const at = new Date(2027, 0, 3, 9, 0).getTime();
    const link = (n) => ({ sessionId: `earlier-${n}`, hostSlot: 1, hostName: 'desk', agent: n % 2 ? 'fake' : 'claude', switchedAt: new Date(at + n * 60000).toISOString() });
    const { ctx, page, errors } = await pairedPage(browser, svc);
    const asked = new Set();
    // Made once the page is up, so that it is read afresh when opened.
    const made = await admin('POST', '/api/handoff/accept', { agent: 'fake', workspace: api.workFolder('chain'), title: '接力尽头' });
    assert.equal(made.status, 200, JSON.stringify(made.json));
    const root = made.json.session;
    await page.route(`**/h/1/api/sessions/${root}/items*`, async (r) => {
      const res = await r.fetch();
      await r.fulfill({ response: res, json: { ...(await res.json()), continuedFrom: link(1) } });
    });
    await page.route('**/h/1/api/sessions/earlier-*/items*', (r) => {
      const n = Number(/earlier-(\d+)/.exec(r.request().url())[1]);
      asked.add(n);
      r.fulfill({ json: { start: 0, end: 2, continuedFrom: n < 12 ? link(n + 1) : null, items: [
        { id: '1.0', kind: 'user', text: `第 ${n} 段的问题`, time: at - n * 60000 },
        { id: '2.0', kind: 'text', text: `第 ${n} 段的回答`, time: at - n * 60000 + 1000 },
      ] } });
    });
    await page.click(`#list [data-sid="${root}"]`);
    const segs = page.locator('#thread .handoff-seg');
    // Short segments: the chain loads on until the screen is full, with no scrolling.
    await until(async () => (await page.evaluate(() => { const s = document.getElementById('scroll'); return s.scrollHeight > s.clientHeight * 2; })),
      'the screen filled with earlier segments', 15000).catch(async () => assert.fail(`${await segs.count()} segment(s) shown`));
    assert.ok((await segs.count()) >= 2);
    // Scrolled to the top, the rest come, up to ten.
    await until(async () => {
      await page.evaluate(() => { const s = document.getElementById('scroll'); s.scrollTop = 0; s.dispatchEvent(new Event('scroll')); });
      return (await page.locator('#thread .handoff-origin').count()) > 0;
    }, 'the link to the older session', 20000).catch(async () => assert.fail(`${await segs.count()} segment(s), no link`));
    assert.equal(await segs.count(), 10);
    assert.deepEqual([...asked].sort((a, b) => a - b), [1, 2, 3, 4, 5, 6, 7, 8, 9, 10], 'the eleventh is never read');
    assert.equal(await page.textContent('#thread .handoff-origin'), '前往原会话查看更早记录');
    // Earliest first: the tenth segment on top, then its separator.
    const first = segs.first();
    assert.equal(await first.getAttribute('data-sid'), 'earlier-10');
    // From Claude Code back to the fake agent, on the same host.
    assert.match(await first.locator('.handoff-sep').textContent(), /^已切换至 Fake Agent \d\d:\d\d$/);
    await snapWide(page, 'handoff-chain-truncated');
    // As the user scrolls up to it.
    await page.mouse.move(700, 300);
    await page.mouse.wheel(0, -100000);
    await page.waitForFunction(() => document.getElementById('scroll').scrollTop === 0);
    await page.screenshot({ path: path.join(shots, 'handoff-chain-top.png') });
    await page.click('#thread .handoff-origin');
    await page.waitForFunction(() => location.hash === '#earlier-11');
    await page.locator('#thread >> text=第 11 段的回答').waitFor();
    // It is no session of the list (hand-offs archive their origins): the next overview keeps it open.
    await page.evaluate(async () => {
      const hosts = await import('/hosts/hosts.js');
      (await import('/core/bus.js')).call('live.applyOverview', hosts.mergedOverview());
    });
    await page.locator('#thread >> text=第 11 段的回答').waitFor();
    assert.equal(await page.evaluate(() => location.hash), '#earlier-11');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a continued session that has written nothing yet shows its history, not the blank start', async (t) => {
    if (!api) return t.skip('Claude Code is not installed (run scripts/setup.sh)');
    const at = new Date(2027, 0, 3, 9, 0).getTime();
    const cases = [
      { name: 'continued', link: { sessionId: 'before-1', hostSlot: 1, hostName: 'desk', agent: 'fake', switchedAt: new Date(at + 60000).toISOString() }, blank: false, history: true },
      { name: 'fresh', link: null, blank: true, history: false },
    ];
    for (const c of cases) {
      const { ctx, page, errors } = await pairedPage(browser, svc);
      // Made once the page is up, so that it is read afresh when opened.
      const made = await admin('POST', '/api/handoff/accept', { agent: 'claude', workspace: api.workFolder(`empty-${c.name}`), title: `还没开口-${c.name}` });
      assert.equal(made.status, 200, JSON.stringify(made.json));
      const sid = made.json.session;
      // The service's page of a session with no transcript yet, with the session it continues.
      let missing = null;
      await page.route(`**/h/1/api/sessions/${sid}/items*`, async (r) => {
        const res = await r.fetch();
        const page0 = await res.json();
        missing = page0.missing;
        await r.fulfill({ response: res, json: { ...page0, continuedFrom: c.link } });
      });
      await page.route('**/h/1/api/sessions/before-*/items*', (r) => r.fulfill({ json: { start: 0, end: 2, continuedFrom: null, items: [
        { id: '1.0', kind: 'user', text: '交接前的问题', time: at },
        { id: '2.0', kind: 'text', text: '交接前的回答', time: at + 1000 },
      ] } }));
      await page.click(`#list [data-sid="${sid}"]`);
      if (c.history) await page.locator('#thread .handoff-seg >> text=交接前的回答').waitFor();
      else await page.locator('#thread .blank').waitFor();
      await page.waitForTimeout(300);
      const got = await page.evaluate(() => ({
        blank: document.getElementById('thread').textContent.includes('开始新对话'),
        history: !!document.querySelector('#thread .handoff-seg'),
      }));
      assert.equal(missing, true, 'the service has no transcript for it yet');
      assert.deepEqual(got, { blank: c.blank, history: c.history }, c.name);
      if (c.history) await snapWide(page, 'handoff-continued-empty');
      assert.deepEqual(errors, []);
      await ctx.close();
    }
  });
});
