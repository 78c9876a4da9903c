// Pending messages the transcript confirms although it does not show them as
// the bubble did, against the real Claude Code program: a message the
// transcript stores in another form is confirmed by the agent's answer, and
// a message sent while a search window is shown goes out from the tail and
// is confirmed there. Neither ever reads "未送达".
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startClaudeStack, stopClaudeStack } from './claude.mjs';
import { PHONE, WIDE, pairedPage, shots, snapWide, until } from './service.mjs';

let api, svc, browser, page, errors, id, other;

before(async () => {
  ({ api, svc, browser } = await startClaudeStack());
  if (!api) return;
  await api.setDefault({ blocks: [{ text: '收到。' }] });
  const folder = fs.realpathSync(api.workFolder('pending-confirm'));
  id = (await svc.cli(['new', folder, '--model', 'sonnet', '--effort', 'low', '--title', '确认会话'])).trim();
  other = (await svc.cli(['new', folder, '--model', 'sonnet', '--effort', 'low', '--title', '另一个会话'])).trim();
  ({ page, errors } = await pairedPage(browser, svc));
  await page.evaluate((s) => { location.hash = `#${encodeURIComponent(s)}`; }, id);
  await page.waitForFunction(() => document.querySelector('#title')?.textContent === '确认会话');
  // A lost delay short for a test but long for a loaded machine to start the
  // turn, and a record of every "未送达" ever drawn.
  await page.evaluate(() => {
    window.__veskLostAfter = 6000;
    window.__lostSeen = 0;
    new MutationObserver(() => { if (document.querySelector('.bubble.lost')) window.__lostSeen++; })
      .observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] });
  });
});
after(() => stopClaudeStack({ api, svc, browser }));

const userTexts = async () => (await page.evaluate((s) => fetch(`/h/1/api/sessions/${encodeURIComponent(s)}/items`).then((r) => r.json()), id))
  .items.filter((i) => i.kind === 'user').map((i) => i.text || '');
const idle = () => until(async () => (await page.evaluate(() => fetch('/h/1/api/sessions').then((r) => r.json())))
  .sessions.find((r) => r.session === id)?.status === 'idle', 'the session idle', 30000);
// The bubble is gone, and no "未送达" was drawn on the way.
async function confirmedNeverLost() {
  await page.waitForFunction(() => !document.querySelector('.bubble.pending'), null, { timeout: 40000 });
  await page.waitForTimeout(1000);
  assert.equal(await page.evaluate(() => window.__lostSeen), 0, 'a bubble read "未送达"');
  assert.equal(await page.locator('.bubble.pending').count(), 0);
}

describe('confirming pending messages', { skip: !process.env.VESK_FAKE_MESSAGES && 'no fake Messages API runner' }, () => {
  test('a message the transcript stores in another form is confirmed by the answer', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    // The page's send is answered here; the service gets the message in
    // another form (as a shell or a hook would rewrite it), and the agent answers that.
    await page.route('**/api/sessions/*/send', (r) => r.fulfill({ json: { ok: true } }));
    try {
      await page.fill('#input', '请看一下这个问题');
      await page.press('#input', 'Enter');
      await page.waitForSelector('.bubble.pending.sent');
      await svc.cli(['send', id, '（转写）请看一下这个问题']);
      await until(async () => (await userTexts()).includes('（转写）请看一下这个问题'), 'the other form in the transcript');
      await idle();
      await confirmedNeverLost();
    } finally {
      await page.unroute('**/api/sessions/*/send');
    }
    assert.deepEqual(errors, []);
  });

  test('a message sent from a search window goes out at the tail and is confirmed', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    // A search hit far back: the pane holds a stretch apart from the end.
    await page.evaluate(async () => {
      const { getActivePaneState } = await import('/core/state.js');
      const { takeWindow } = await import('/thread/thread.js');
      const p = getActivePaneState();
      const first = p.items.slice(0, 1);
      takeWindow(p, { items: first, start: p.start, end: Number(String(first[0].id).split('.')[0]) + 1, tail: false });
    });
    assert.equal(await page.evaluate(async () => (await import('/core/state.js')).getActivePaneState().apart), true);
    await page.fill('#input', '从查找结果里发出的');
    await page.press('#input', 'Enter');
    await page.waitForFunction(() => import('/core/state.js').then((s) => !s.getActivePaneState().apart));
    await until(async () => (await userTexts()).includes('从查找结果里发出的'), 'the message in the transcript');
    await idle();
    await confirmedNeverLost();
    // The thread shows the tail with the message and its answer.
    await page.waitForSelector('#thread .said .bubble:has-text("从查找结果里发出的")');
    await snapWide(page, 'pending-confirm-tail');
    assert.deepEqual(errors, []);
  });

  test('the "!" space starts afresh in a session just opened; the command list fits the room above the composer', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    const open = async (s, title) => {
      await page.evaluate((x) => { location.hash = `#${encodeURIComponent(x)}`; }, s);
      await page.waitForFunction((want) => document.querySelector('#title')?.textContent === want, title);
    };
    await page.fill('#input', '');
    await page.focus('#input');
    await page.keyboard.type('!');
    assert.equal(await page.inputValue('#input'), '! ');
    await page.keyboard.press('Backspace');
    assert.equal(await page.inputValue('#input'), '!', 'deleted back: no second space');
    await open(other, '另一个会话');
    assert.equal(await page.inputValue('#input'), '');
    await page.focus('#input');
    await page.keyboard.type('!');
    assert.equal(await page.inputValue('#input'), '! ', 'another session starts with its own state');
    await page.fill('#input', '');
    await page.keyboard.type('/');
    await page.waitForSelector('#assist.list:not([hidden])');
    for (const vp of [WIDE, PHONE]) {
      await page.setViewportSize(vp);
      await page.waitForTimeout(250);
      const box = await page.evaluate(() => {
        const a = document.getElementById('assist');
        return { max: parseFloat(a.style.maxHeight), top: a.getBoundingClientRect().top, bar: document.getElementById('bar').getBoundingClientRect().bottom };
      });
      assert.ok(box.max >= 80 && box.max <= 288, `max height ${box.max}`);
      assert.ok(box.top >= box.bar, 'the list stays below the pane bar');
    }
    await snapWide(page, 'composer-commands');
    await page.fill('#input', '');
    await open(id, '确认会话');
    await page.fill('#input', '');
    assert.deepEqual(errors, []);
  });

  test('a busy session read in the focused pane drops its recent-read mark, so its next reply reads unread', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    const unread = await page.evaluate(async (sid) => {
      const hosts = await import('/hosts/hosts.js');
      const { state } = await import('/core/state.js');
      const { call } = await import('/core/bus.js');
      hosts.markSessionReadInStore(sid);
      // The turn starts while the pane shows it (as the overview reports it).
      Object.assign(state.overview.sessions.find((r) => r.session === sid), { live: true, status: 'busy', unread: false });
      call('thread.markSeenNow');
      // The turn ends within the mark's seconds with a reply not seen yet.
      return hosts.suppressRecentReadInOverview({ sessions: [{ session: sid, unread: true, live: true, status: 'idle' }] }).sessions[0].unread;
    }, id);
    assert.equal(unread, true);
  });

  test('a queued message the agent hands back goes into the input, its bubble saying so for the take-back delay', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    await page.fill('#input', '');
    await page.evaluate(async (sid) => {
      window.__veskQueueBack = 1500;
      const q = await import('/composer/thread_queue.js');
      const { call } = await import('/core/bus.js');
      const { getActivePaneState } = await import('/core/state.js');
      const p = getActivePaneState();
      q.push(sid, { text: '排队的那条', from: p.end, sent: true, queued: true });
      q.redraw(sid);
      // The transcript's `unqueued` item, as the thread hands it on.
      call('pending.unqueued', p, { kind: 'unqueued', text: '排队的那条', id: `${p.end + 1}.0` });
    }, id);
    assert.equal(await page.inputValue('#input'), '排队的那条');
    await page.waitForSelector('.bubble.pending.taken >> text=已撤回');
    await page.waitForSelector('.bubble.pending.taken', { state: 'detached', timeout: 20000 });
    await page.fill('#input', '');
    assert.deepEqual(errors, []);
  });
  test('a message sent from higher up a long thread shows at the end, scrolled to', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    await page.fill('#input', '');
    const long = Array.from({ length: 120 }, (_, i) => `第 ${i} 行，让对话长过一屏。`).join('\n\n');
    await api.push({ blocks: [{ text: long }] });
    await page.fill('#input', '来一段长的');
    await page.press('#input', 'Enter');
    await page.waitForFunction(() => document.querySelector('#thread')?.textContent.includes('第 119 行'), null, { timeout: 30000 });
    await idle();
    await page.waitForFunction(() => !document.querySelector('.bubble.pending'));
    for (const [name, size] of [['wide', WIDE], ['phone', PHONE]]) {
      await page.setViewportSize(size);
      await page.mouse.move(size.width / 2, size.height / 3);
      await page.mouse.wheel(0, -100000);
      await page.waitForFunction(() => document.querySelector('#scroll').scrollTop === 0);
      await page.waitForTimeout(300);
      // The answer waits, so that only the send itself can have moved the thread.
      await api.push({ blocks: [{ text: '先等等，' }, { text: '好了。' }], chunks: 2, hold: true });
      await page.fill('#input', `从上面发的（${name}）`);
      await page.press('#input', 'Enter');
      await page.waitForSelector(`.bubble:has-text("从上面发的（${name}）")`);
      await page.waitForTimeout(400);
      // The bubble, pending or by now the stored message.
      const seen = await page.evaluate((text) => {
        const sc = document.querySelector('#scroll');
        const b = [...document.querySelectorAll('#thread .bubble')].findLast((n) => n.textContent.includes(text)).getBoundingClientRect();
        const box = sc.getBoundingClientRect();
        return { below: Math.round(sc.scrollHeight - sc.scrollTop - sc.clientHeight), inView: b.top >= box.top && b.bottom <= box.bottom };
      }, `从上面发的（${name}）`);
      await page.screenshot({ path: path.join(shots, `pending-confirm-sent-from-above-${name}.png`) });
      await api.release();
      assert.ok(seen.inView && seen.below < 200, `${name}: ${JSON.stringify(seen)}`);
      await idle();
      await page.waitForFunction(() => !document.querySelector('.bubble.pending'), null, { timeout: 30000 });
    }
    await page.setViewportSize(WIDE);
    assert.deepEqual(errors, []);
  });
  test('the same text sent again right after its bubble was handed back keeps a queued bubble', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    await page.fill('#input', '');
    await api.push({ blocks: [{ text: '忙着呢，' }, { text: '忙完了。' }], chunks: 2, hold: true });
    await page.fill('#input', '先忙起来');
    await page.press('#input', 'Enter');
    await page.waitForSelector('.stream-box .stream-reply p', { timeout: 30000 });
    // The agent hands a queued message back: its text is in the input, its bubble reads "已撤回".
    await page.evaluate(async (sid) => {
      window.__veskQueueBack = 3000;
      const q = await import('/composer/thread_queue.js');
      const { call } = await import('/core/bus.js');
      const p = (await import('/core/state.js')).getActivePaneState();
      q.push(sid, { text: '再说一遍', from: p.end, sent: true, queued: true });
      call('pending.unqueued', p, { kind: 'unqueued', text: '再说一遍', id: `${p.end}.0` });
    }, id);
    await page.waitForSelector('.bubble.pending.taken');
    assert.equal(await page.inputValue('#input'), '再说一遍');
    // Sent again at once; the service's queue event comes before the send's answer.
    let sends = 0;
    await page.route('**/api/sessions/*/send', async (r) => {
      if (sends++) return r.continue();
      const res = await r.fetch();
      await new Promise((go) => setTimeout(go, 1500));
      await r.fulfill({ response: res });
    });
    try {
      await page.press('#input', 'Enter');
      await page.waitForTimeout(2500);
      // One more message changes the queue while the notice still shows.
      await page.fill('#input', '还有一句');
      await page.press('#input', 'Enter');
      await page.waitForSelector('.bubble.pending.queued:has-text("还有一句")');
    } finally {
      await page.unroute('**/api/sessions/*/send');
    }
    // Past the hand-back's notice, the message still waits in line with its buttons.
    await page.waitForSelector('.bubble.pending.taken', { state: 'detached', timeout: 10000 });
    await page.waitForTimeout(500);
    const queued = await page.locator('.bubble.pending.queued:has-text("再说一遍")').count();
    await snapWide(page, 'pending-confirm-sent-again-after-hand-back');
    await api.release();
    assert.equal(queued, 1, 'the queued message has its bubble');
    await until(async () => { const l = (await userTexts()).join('\n'); return l.includes('再说一遍') && l.includes('还有一句'); }, 'the messages in the transcript', 40000);
    await idle();
    await page.waitForFunction(() => !document.querySelector('.bubble.pending'), null, { timeout: 40000 });
    assert.deepEqual(errors, []);
  });
  test('a message sent before the previous one showed is not cleared by that one\'s answer after a reload', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    await page.fill('#input', '');
    const go = path.join(fs.realpathSync(api.workFolder('pending-race')), 'go');
    await api.push({ blocks: [{ text: '先看一看。' }, { tool: 'Bash', input: { command: `while [ ! -e ${go} ]; do sleep 0.05; done`, description: 'wait' } }] });
    await api.push({ blocks: [{ text: '看完了。' }] });
    // The second message is answered here and never reaches the agent.
    let sends = 0;
    await page.route('**/api/sessions/*/send', (r) => (sends++ ? r.fulfill({ json: { ok: true } }) : r.continue()));
    try {
      await page.fill('#input', '第一条消息');
      await page.press('#input', 'Enter');
      await page.fill('#input', '紧跟着的第二条');
      await page.press('#input', 'Enter');
      await page.waitForSelector('.bubble.pending.sent:has-text("紧跟着的第二条")');
    } finally {
      await page.unroute('**/api/sessions/*/send');
    }
    // The first one is in and answered while the turn goes on.
    await until(async () => (await userTexts()).includes('第一条消息'), 'the first message in the transcript');
    await page.waitForSelector('.bubble.pending:has-text("第一条消息")', { state: 'detached', timeout: 30000 });
    await until(() => page.evaluate(async () => (await import('/core/state.js')).getActivePaneState().items.some((it) => it.kind === 'text' && it.text === '先看一看。')),
      'the answer stored');
    const stored = () => page.evaluate(async () => (await import('/core/state.js')).getActivePaneState().items.some((it) => it.kind === 'text' && it.text === '先看一看。'));
    await page.reload();
    await until(stored, 'the answer read again');
    await page.waitForTimeout(1000);
    const left = await page.locator('.bubble.pending:has-text("紧跟着的第二条")').count();
    await snapWide(page, 'pending-confirm-second-after-reload');
    fs.writeFileSync(go, '');
    await idle();
    assert.equal(left, 1, 'the second message, never delivered, still has its bubble');
    await page.evaluate(async (sid) => {
      const { call } = await import('/core/bus.js');
      const q = await import('/composer/thread_queue.js');
      for (const m of [...q.waitingListFor(sid)]) call('composer.forget', sid, m);
    }, id);
    assert.deepEqual(errors, []);
  });
});
