// A real Claude Code session seen live by a paired page: it appears in the
// list and turns busy and idle again through the host's stream, without the
// page fetching the whole list again.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, test } from 'node:test';

import { useClaudeServiceAndBrowser } from './claude.mjs';
import { PHONE, openDrawer, pairedPage, shot, showPage, snap, snapWide, until, WIDE } from './service.mjs';

const env = useClaudeServiceAndBrowser();

const waitRow = (page, id, want, timeout = 20000) => page.waitForFunction(async ([sid, w]) => {
  const r = ((await import('/core/state.js')).state.overview?.sessions || []).find((x) => x.session === sid);
  return !!r && Object.entries(w).every(([k, v]) => r[k] === v);
}, [id, want], { timeout });

test('a session made, working and done elsewhere updates the open page live', async (t) => {
  const { api, svc, browser } = env;
  if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
  const { ctx, page, errors } = await pairedPage(browser, svc);
  await api.setDefault({ blocks: [{ text: '标题' }] });
  await api.push({ blocks: [{ text: '在的。' }] });
  const id = (await svc.cli(['new', api.workFolder(), '--model', 'sonnet', '--effort', 'high', '--title', '实时会话', '在吗'])).trim();
  await waitRow(page, id, { title: '实时会话' });
  await page.waitForFunction(() => document.getElementById('list')?.textContent.includes('实时会话'));
  assert.equal(await svc.cli(['wait', id, '--timeout', '60']), '空闲\n');
  await waitRow(page, id, { status: 'idle' });

  // A reply held by the model API keeps the turn running until released.
  await api.push({ blocks: [{ text: '慢慢说完。' }], chunks: 3, hold: true });
  await svc.cli(['send', id, '继续']);
  await waitRow(page, id, { status: 'busy' });
  await snap(page, 'live-busy');
  await api.release();
  assert.equal(await svc.cli(['wait', id, '--timeout', '60']), '空闲\n');
  await waitRow(page, id, { status: 'idle' });

  const fetched = await page.evaluate(() => performance.getEntriesByType('resource')
    .filter((r) => /\/api\/sessions$/.test(new URL(r.name).pathname)).length);
  assert.equal(fetched, 1, 'only the boot fetched the whole overview');
  assert.deepEqual(errors, []);
  await ctx.close();
});

// A long thought typed into the open thinking block: the block shows what is
// being added while the reader stays at its end, and keeps the reader's place
// once they scroll up in it.
test('an open thinking block follows the new thought, and stays where the reader scrolled', async (t) => {
  const { api, svc, browser } = env;
  if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
  const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: WIDE });
  await api.setDefault({ blocks: [{ text: '标题' }] });
  await api.push({ blocks: [{ text: '好。' }] });
  const id = (await svc.cli(['new', api.workFolder('think'), '--model', 'sonnet', '--effort', 'high', '--title', '长思考', '开始'])).trim();
  assert.equal(await svc.cli(['wait', id, '--timeout', '60']), '空闲\n');
  await page.goto(`${svc.base}/#${id}`);
  await page.waitForSelector('text=好。');
  const thought = Array.from({ length: 80 }, (_, i) => `第 ${i} 步：再看一遍这一部分。`).join('\n');
  await api.push({ blocks: [{ thinking: thought }, { text: '想好了。' }], chunks: 80, gap: 100 });
  await svc.cli(['send', id, '想一想']);
  await page.click('.stream-think .think-head');
  const body = page.locator('.stream-think .think-body');
  const room = () => body.evaluate((b) => ({ below: b.scrollHeight - b.scrollTop - b.clientHeight, top: b.scrollTop, over: b.scrollHeight > b.clientHeight + 40 }));
  await until(async () => (await room()).over, 'a thought taller than its box');
  await page.waitForTimeout(400);
  assert.ok((await room()).below <= 24, 'the open body shows its newest text');
  await snapWide(page, 'think-open');
  // The reader scrolls up in it: new text no longer moves it.
  await body.evaluate((b) => { b.scrollTop = 0; });
  await page.waitForTimeout(600);
  assert.equal((await room()).top, 0);
  await page.waitForSelector('text=想好了。', { timeout: 30000 });
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('a reply streaming in faster than its fade-in shows its text while it comes', async (t) => {
  const { api, svc, browser } = env;
  if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
  const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: WIDE });
  await api.setDefault({ blocks: [{ text: '标题' }] });
  await api.push({ blocks: [{ text: '好。' }] });
  const id = (await svc.cli(['new', api.workFolder('stream'), '--model', 'sonnet', '--effort', 'low', '--title', '流式', '开始'])).trim();
  assert.equal(await svc.cli(['wait', id, '--timeout', '60']), '空闲\n');
  await page.goto(`${svc.base}/#${id}`);
  await page.waitForSelector('text=好。');
  await api.push({ blocks: [{ text: `一段慢慢到来的回答。${'后面还有很多字。'.repeat(60)}` }], chunks: 60, gap: 80 });
  await svc.cli(['send', id, '说长一点']);
  const first = page.locator('.stream-box .stream-reply > :first-child');
  await first.waitFor();
  await page.waitForTimeout(800);
  const seen = await first.evaluate((e) => ({ opacity: Number(getComputedStyle(e).opacity), streaming: !!e.closest('.stream-box') }));
  assert.ok(seen.streaming, 'the reply is still coming');
  assert.ok(seen.opacity > 0.95, `the text already shown is seen, not faded out: ${JSON.stringify(seen)}`);
  await page.waitForSelector('text=后面还有很多字。', { timeout: 30000 });
  await svc.cli(['wait', id, '--timeout', '60']);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('a stream that arrives while the pane is still loading shows in full once it is in, not typed again', async (t) => {
  const { api, svc, browser } = env;
  if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
  const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: WIDE });
  await api.setDefault({ blocks: [{ text: '标题' }] });
  await api.push({ blocks: [{ text: '好。' }] });
  const id = (await svc.cli(['new', api.workFolder('loading'), '--model', 'sonnet', '--effort', 'high', '--title', '加载中', '开始'])).trim();
  assert.equal(await svc.cli(['wait', id, '--timeout', '60']), '空闲\n');
  await page.goto(`${svc.base}/#${id}`);
  await page.waitForSelector('text=好。');
  const reply = Array.from({ length: 40 }, (_, i) => `第 ${i} 句回答。`).join('');
  await api.push({ blocks: [{ text: reply }], chunks: 40, gap: 150 });
  await svc.cli(['send', id, '慢慢说']);
  await page.waitForSelector('.stream-box .stream-reply p');
  // The pane reloads (as on a switch back): a snapshot arrives before its page.
  const shown = await page.evaluate(async () => {
    const T = await import('/thread/thread.js');
    const { getPane } = await import('/core/state.js');
    const p = getPane('main');
    const more = `${p.streaming.text}${'补充的话。'.repeat(60)}`;
    p.loaded = false;
    T.setStreaming({ ...p.streaming, text: more }, {}, p);
    p.loaded = true;
    T.renderThread(p);
    return { want: more.replace(/\s+/g, '').length, got: document.querySelector('.stream-box .stream-reply').textContent.replace(/\s+/g, '').length };
  });
  assert.equal(shown.got, shown.want, 'the whole text at once');
  await page.waitForSelector('text=第 39 句回答。', { timeout: 30000 });
  assert.deepEqual(errors, []);
  await ctx.close();
});

// An agent that names no thinking span: the page measures it when the reply
// starts, and the label keeps that while the reply is written.
test('the thinking label stops counting once the reply is being written', async (t) => {
  const { api, svc, browser } = env;
  if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
  const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: WIDE });
  await api.setDefault({ blocks: [{ text: '标题' }] });
  await api.push({ blocks: [{ text: '好。' }] });
  const id = (await svc.cli(['new', api.workFolder('think-clock'), '--model', 'sonnet', '--effort', 'high', '--title', '思考计时', '开始'])).trim();
  assert.equal(await svc.cli(['wait', id, '--timeout', '60']), '空闲\n');
  await page.goto(`${svc.base}/#${id}`);
  await page.waitForSelector('text=好。');
  // The turn stays running with its thinking shown.
  await api.push({ blocks: [{ thinking: '先想一想。' }, { text: '写完了。' }], hold: true });
  await svc.cli(['send', id, '想一想']);
  await page.waitForSelector('.stream-think .think-label');
  const label = () => page.textContent('.stream-think .think-label');
  // Snapshots as such an agent sends them, without `thoughtMs`.
  const at = Date.now() - 2000;
  const stream = (text) => page.evaluate(async ([x, from]) => {
    const th = await import('/thread/thread.js');
    const st = await import('/core/state.js');
    th.setStreaming({ thought: '先想一想。', text: x, thoughtAt: from }, { snap: true }, st.getActivePaneState());
  }, [text, at]);
  await stream('第一句');
  const first = await label();
  assert.match(first, /^思考过程 \d+ 秒/);
  await page.waitForTimeout(2200);
  await stream('第一句，第二句');
  await page.waitForTimeout(1200);
  assert.equal(await label(), first, 'the span stays while the reply is written');
  await snapWide(page, 'think-clock');
  await api.release();
  await svc.cli(['wait', id, '--timeout', '60']);
  assert.deepEqual(errors, []);
  await ctx.close();
});

// A reply that failed leaves its stream behind under the error note: a pane
// opened then does not draw that stale stream, and draws the stream again
// once the agent writes on.
test('a pane opened on an error note hides the failed reply\'s stream until the stream moves on', async (t) => {
  const { api, svc, browser } = env;
  if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
  const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: WIDE });
  await api.setDefault({ blocks: [{ text: '标题' }] });
  await api.push({ blocks: [{ text: '好。' }] });
  const id = (await svc.cli(['new', api.workFolder('err-stream'), '--model', 'sonnet', '--effort', 'low', '--title', '出错的回答', '开始'])).trim();
  assert.equal(await svc.cli(['wait', id, '--timeout', '60']), '空闲\n');
  await page.goto(`${svc.base}/#${id}`);
  await page.waitForSelector('text=好。');
  await api.push({ blocks: [{ text: `半截回答。${'接着写下去的话。'.repeat(30)}` }], chunks: 30, gap: 150, hold: true });
  await svc.cli(['send', id, '说下去']);
  await page.waitForSelector('.stream-box .stream-reply p');
  // The transcript's newest item is the failed reply's error note.
  await page.route(/\/api\/sessions\/[^/]+\/items(\?(?!.*after=).*)?$/, async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    body.items = [...(body.items || []), { id: String(body.end ?? 0), kind: 'note', error: 'API Error: 500 服务暂时不可用', text: 'API Error: 500 服务暂时不可用' }];
    await route.fulfill({ response: res, json: body });
  });
  await page.reload();
  await page.waitForSelector('text=好。');
  await page.waitForFunction(async () => (await import('/core/state.js')).getActivePaneState().items.some((it) => it.kind === 'note' && it.error));
  await page.waitForTimeout(600);
  const box = () => page.evaluate(() => { const b = document.querySelector('.stream-box'); return b && !b.hidden ? b.textContent : ''; });
  assert.equal(await box(), '', 'the stale stream is not drawn');
  await snapWide(page, 'stream-after-error');
  await page.unroute(/\/api\/sessions\/[^/]+\/items/);
  // The agent writes on: its stream shows again.
  await api.release();
  await until(async () => (await box()).includes('接着写下去的话。'), 'the new stream drawn', 20000);
  await svc.cli(['wait', id, '--timeout', '60']);
  assert.deepEqual(errors, []);
  await ctx.close();
});

// Every window says so while the only host is down: a following window
// (here a split pop-out) learns it from the leader and must not draw the
// conversation back over it; once the host is back both show it again.
test('a following window shows the host unreachable as the leading one does, and the conversation once back', async (t) => {
  const { api, svc, browser } = env;
  if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
  const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: WIDE });
  await api.setDefault({ blocks: [{ text: '标题' }] });
  await api.push({ blocks: [{ text: '还在这里。' }] });
  const id = (await svc.cli(['new', api.workFolder('all-down'), '--model', 'sonnet', '--effort', 'low', '--title', '都离线', '在吗'])).trim();
  assert.equal(await svc.cli(['wait', id, '--timeout', '60']), '空闲\n');
  await page.goto(`${svc.base}/#${id}`);
  await page.waitForSelector('#thread >> text=还在这里。');
  const [pop] = await Promise.all([ctx.waitForEvent('page'), page.evaluate(async (sid) =>
    (await import('/core/bus.js')).call('split.openWindow', sid), id)]);
  pop.on('pageerror', (e) => errors.push(String(e)));
  await pop.setViewportSize(PHONE);
  await pop.waitForSelector('#thread >> text=还在这里。', { timeout: 20000 });
  assert.equal(await pop.evaluate(() => document.documentElement.dataset.role), 'follower');
  const shows = (w) => w.evaluate(() => {
    const t = document.getElementById('thread');
    return { cut: !!t.querySelector(':scope > .blank[data-cut]'), text: t.textContent };
  });
  await svc.restart({
    kill: true,
    between: async () => {
      // The follower hears of it from the leader, which has cut its panes by then.
      await until(() => pop.evaluate(async () => (await import('/hosts/hosts.js')).get(1)?.up === false), 'the host down in the follower', 30000);
      for (const [name, w] of [['leader', page], ['follower', pop]]) {
        const s = await shows(w);
        assert.ok(s.cut && s.text.includes('已离线') && !s.text.includes('还在这里。'), `${name}: ${s.text}`);
        await snapWide(w, `all-down-${name}`);
      }
    },
  });
  for (const w of [page, pop]) await w.waitForSelector('#thread >> text=还在这里。', { timeout: 30000 });
  assert.equal((await shows(pop)).cut, false);
  assert.deepEqual(errors, []);
  await ctx.close();
});

// A following window runs no probes of its own and gives up retrying its
// session's stream while the host is down: once the leader finds the host
// back, the follower's pane takes the session's new replies live again.
test('a following window takes a session\'s new reply live again once its host is back from offline', async (t) => {
  const { api, svc, browser } = env;
  if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
  const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: WIDE });
  await api.setDefault({ blocks: [{ text: '标题' }] });
  await api.push({ blocks: [{ text: '离线之前。' }] });
  const id = (await svc.cli(['new', api.workFolder('back-live'), '--model', 'sonnet', '--effort', 'low', '--title', '回来以后', '在吗'])).trim();
  assert.equal(await svc.cli(['wait', id, '--timeout', '60']), '空闲\n');
  await page.goto(`${svc.base}/#${id}`);
  await page.waitForSelector('#thread >> text=离线之前。');
  const tab = await ctx.newPage();
  tab.on('pageerror', (e) => errors.push(String(e)));
  await tab.setViewportSize(PHONE);
  await tab.goto(`${svc.base}/#${id}`);
  await tab.waitForSelector('#thread >> text=离线之前。', { timeout: 20000 });
  assert.equal(await tab.evaluate(() => document.documentElement.dataset.role), 'follower');
  const upIn = (w) => w.evaluate(async () => (await import('/hosts/hosts.js')).get(1)?.up);
  // Down in the follower, with no stream and no retry of its own left.
  const gaveUp = () => tab.evaluate(async () => {
    const e = (await import('/hosts/hosts.js')).get(1);
    return e?.up === false && !e.stream && !e.retry;
  });
  await svc.restart({ kill: true, between: () => until(gaveUp, 'the follower giving up on the host', 40000) });
  for (const w of [page, tab]) await w.waitForSelector('#thread >> text=离线之前。', { timeout: 30000 });
  await until(async () => (await upIn(tab)) === true, 'the host up again in the follower', 30000);
  await api.push({ blocks: [{ text: '回来以后的回复。' }] });
  await svc.cli(['send', id, '再说一句']);
  assert.equal(await svc.cli(['wait', id, '--timeout', '60']), '空闲\n');
  await page.waitForSelector('#thread >> text=回来以后的回复。', { timeout: 20000 });
  // Only the stream brings it: nothing else reloads the follower's pane.
  await tab.waitForSelector('#thread >> text=回来以后的回复。', { timeout: 20000 });
  await snapWide(page, 'back-live-leader');
  await snapWide(tab, 'back-live-follower');
  assert.deepEqual(errors, []);
  await ctx.close();
});

// Split panes beside the focused one: a pane whose own stream the host
// refuses waits out its back-off, whatever overviews come meanwhile, and its
// retry leaves the other pane's open stream alone.
test('a split pane whose stream broke waits its back-off, and its retry keeps the other pane\'s stream', async (t) => {
  const { api, svc, browser } = env;
  if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
  const go = `${api.workFolder('pane-gate')}/go`;
  await api.setDefault({ blocks: [{ text: '好' }] });
  const ids = [];
  for (const name of ['焦点', '旁一', '旁二']) {
    await api.push({ blocks: [{ tool: 'Bash', input: { command: `while [ ! -e ${go} ]; do sleep 0.05; done`, description: 'wait' } }] });
    ids.push((await svc.cli(['new', api.workFolder(`pane-${ids.length}`), '--model', 'sonnet', '--effort', 'low', '--title', name, '--skip-permissions', '开始'])).trim());
  }
  const [, healthy, broken] = ids;
  const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: WIDE });
  // Every stream the page opens, by URL.
  await page.evaluate(() => {
    const Real = window.EventSource;
    window.__streams = [];
    window.EventSource = class extends Real { constructor(url, o) { super(url, o); window.__streams.push(this); } };
  });
  let refused = 0;
  await page.route(`**/api/sessions/${broken}/events*`, (r) => { refused++; r.fulfill({ status: 503, body: 'busy' }); });
  for (const id of ids) await waitRow(page, id, { status: 'busy' }, 60000);
  await page.evaluate(async () => (await import('/panes/split.js')).setSplitPreset('3'));
  await page.evaluate(async (list) => {
    const { call } = await import('/core/bus.js');
    list.forEach((id, i) => call('split.replaceSlotSession', i, id));
    call('split.focusSlot', 0);
  }, ids);
  const opened = (sid) => page.evaluate((s) => window.__streams.filter((e) => e.url.includes(`/sessions/${s}/events`)).length, sid);
  await until(async () => refused >= 1 && await page.evaluate((s) => {
    const own = window.__streams.filter((e) => e.url.includes(`/sessions/${s}/events`));
    return own.length > 0 && own.at(-1).readyState === 2;
  }, broken), 'the refused pane stream closed', 30000);
  await until(async () => (await opened(healthy)) > 0, 'the other pane on a stream of its own');
  const healthyBefore = await opened(healthy);
  // Overviews arriving while the broken stream waits re-plan the panes at once.
  const reopened = await page.evaluate(async (s) => {
    const { call } = await import('/core/bus.js');
    const { state } = await import('/core/state.js');
    const count = () => window.__streams.filter((e) => e.url.includes(`/sessions/${s}/events`)).length;
    const before = count();
    for (let i = 0; i < 5; i++) call('live.applyOverview', state.raw);
    return count() - before;
  }, broken);
  assert.equal(reopened, 0, 'no stream reopened before its back-off');
  const refusedBefore = refused;
  await until(() => refused > refusedBefore, 'the broken pane stream tried again', 30000);
  await page.waitForTimeout(300);
  assert.equal(await opened(healthy), healthyBefore, 'the open stream of the other pane kept');
  await snapWide(page, 'split-pane-stream-retry');
  fs.writeFileSync(go, '');
  for (const id of ids) await svc.cli(['wait', id, '--timeout', '60']);
  assert.deepEqual(errors, []);
  await ctx.close();
});

// A message on its way while the page was away for a moment: the page
// reconnects afresh once shown again, though it was not away for long.
test('a page shown again after a moment away with a message on its way opens a fresh stream', async (t) => {
  const { api, svc, browser } = env;
  if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
  await api.setDefault({ blocks: [{ text: '好' }] });
  const id = (await svc.cli(['new', api.workFolder('on-its-way'), '--model', 'sonnet', '--effort', 'low', '--title', '路上', '开始'])).trim();
  await svc.cli(['wait', id, '--timeout', '60']);
  const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: WIDE });
  await page.goto(`${svc.base}/#${id}`);
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
  await page.waitForSelector('#thread .turn');
  // The send does not get through for now.
  const held = [];
  await page.route(`**/api/sessions/${id}/send*`, (r) => { held.push(r); });
  await page.locator('textarea[data-ref="input"]:visible').fill('还在路上的话');
  await page.keyboard.press('Enter');
  await until(() => held.length > 0, 'the message sent');
  await page.waitForSelector('#thread .bubble.pending');
  const streams = [];
  page.on('request', (r) => { if (r.url().includes(`/api/sessions/${id}/events`)) streams.push(r.url()); });
  await showPage(page, false);
  await showPage(page, true);
  await until(() => streams.length > 0, 'a fresh stream of the session', 10000);
  await snapWide(page, 'pending-shown-again');
  for (const r of held) await r.abort().catch(() => {});
  assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
  await ctx.close();
});

// A pane that leaves its session for the new-session page no longer has its
// host's stream follow that session: the window holding the streams keeps the
// plain overview stream, another window holds none.
describe('a pane turning to the new-session page', () => {
  for (const viewport of [WIDE, PHONE]) {
    const name = viewport === PHONE ? 'phone' : 'wide';
    test(`lets its host's stream stop following the session it left (${name})`, async (t) => {
      const { api, svc, browser } = env;
      if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
      await api.setDefault({ blocks: [{ text: '标题' }] });
      await api.push({ blocks: [{ text: '这里。' }] });
      const id = (await svc.cli(['new', api.workFolder('leave'), '--model', 'sonnet', '--effort', 'high', '--title', '离开的会话', '在吗'])).trim();
      assert.equal(await svc.cli(['wait', id, '--timeout', '60']), '空闲\n');
      const { ctx, page, errors } = await pairedPage(browser, svc, { viewport, hasTouch: viewport === PHONE });
      const tab = await ctx.newPage();
      tab.on('pageerror', (e) => errors.push(String(e)));
      const stream = (w) => w.evaluate(async () => {
        const e = (await import('/hosts/hosts.js')).get(1);
        return { role: document.documentElement.dataset.role, path: e.stream ? new URL(e.stream.url).pathname : null };
      });
      const onSession = `/h/1/api/sessions/${id}/events`;
      for (const w of [page, tab]) {
        await w.goto(`${svc.base}/#${id}`);
        await w.waitForSelector('#thread >> text=这里。', { timeout: 30000 });
        await until(async () => (await stream(w)).path === onSession, 'a stream following the session', 20000);
      }
      assert.equal((await stream(tab)).role, 'follower');
      const toNew = async (w) => {
        if (viewport === PHONE) await openDrawer(w);
        await w.locator('#newSession').click();
        await w.waitForFunction(() => location.hash === '#new');
      };
      await toNew(tab);
      await until(async () => (await stream(tab)).path === null, 'the following window letting its stream go', 10000);
      await toNew(page);
      await until(async () => (await stream(page)).path === '/h/1/api/events', 'the leading window on the overview stream', 10000);
      await page.waitForFunction(() => document.documentElement.dataset.live === 'open', null, { timeout: 10000 });
      await shot(page, `new-page-stream-${name}`);
      assert.deepEqual(errors, []);
      await ctx.close();
    });
  }
});

// A window loaded at the new-session page's address shows that page, though
// the layout the device kept from an earlier window names a session: alone
// it holds the streams, beside another window it follows that one.
describe('a window loaded at the new-session page\'s address', () => {
  let made = null;
  const session = () => made || (made = (async () => {
    const { api, svc } = env;
    await api.setDefault({ blocks: [{ text: '标题' }] });
    await api.push({ blocks: [{ text: '先前的会话。' }] });
    const id = (await svc.cli(['new', api.workFolder('kept-layout'), '--model', 'sonnet', '--effort', 'low', '--title', '先前的会话', '在吗'])).trim();
    assert.equal(await svc.cli(['wait', id, '--timeout', '60']), '空闲\n');
    return id;
  })());
  const cases = [
    { name: 'alone', keepFirst: false, role: 'leader' },
    { name: 'beside the window holding the streams', keepFirst: true, role: 'follower' },
  ];
  for (const viewport of [WIDE, PHONE]) {
    const size = viewport === PHONE ? 'phone' : 'wide';
    for (const c of cases) {
      test(`shows the new-session page (${c.name}, ${size})`, async (t) => {
        const { api, svc, browser } = env;
        if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
        const id = await session();
        const { ctx, page, errors } = await pairedPage(browser, svc, { viewport });
        await page.goto(`${svc.base}/#${id}`);
        await page.waitForSelector('#thread >> text=先前的会话。', { timeout: 30000 });
        const tab = await ctx.newPage();
        tab.on('pageerror', (e) => errors.push(String(e)));
        if (!c.keepFirst) await page.close();
        await tab.goto(`${svc.base}/#new`);
        await tab.waitForFunction(() => document.documentElement.dataset.booted === '1', null, { timeout: 20000 });
        await tab.waitForSelector('#thread .new-greet', { timeout: 15000 });
        assert.equal(await tab.evaluate(() => location.hash), '#new');
        assert.equal(await tab.evaluate(() => document.documentElement.dataset.role), c.role);
        await shot(tab, `new-address-${c.keepFirst ? 'follower' : 'alone'}-${size}`);
        assert.deepEqual(errors, []);
        await ctx.close();
      });
    }
  }
});

// Off the network, by the browser's word or a shell's, the host's stream and
// a split pane's own stream are let go at once (one the network left
// hanging would never say so); back on it they open again.
describe('split panes off the network and back', () => {
  const ways = [
    { name: 'the browser', off: ({ ctx }) => ctx.setOffline(true), on: ({ ctx }) => ctx.setOffline(false) },
    { name: 'a shell', word: true },
  ];
  let made = null;
  const sessions = () => made || (made = (async () => {
    const { api, svc } = env;
    await api.setDefault({ blocks: [{ text: '好' }] });
    const ids = [];
    for (const name of ['网络左', '网络右']) {
      await api.push({ blocks: [{ text: `${name}的回复。` }] });
      ids.push((await svc.cli(['new', api.workFolder(`net-${ids.length}`), '--model', 'sonnet', '--effort', 'low', '--title', name, '开始'])).trim());
    }
    for (const id of ids) assert.equal(await svc.cli(['wait', id, '--timeout', '60']), '空闲\n');
    return ids;
  })());
  for (const way of ways) {
    test(`told by ${way.name}`, async (t) => {
      const { api, svc, browser } = env;
      if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
      const [left, right] = await sessions();
      const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: WIDE });
      await ctx.addInitScript(() => {
        const Real = window.EventSource;
        window.__streams = [];
        window.EventSource = class extends Real { constructor(url, o) { super(url, o); window.__streams.push(this); } };
      });
      await page.goto(`${svc.base}/#${left}`);
      await page.reload();
      await page.waitForSelector('#thread .turn', { timeout: 30000 });
      await page.evaluate(async (id) => {
        (await import('/panes/split.js')).setSplitPreset('2');
        const { call } = await import('/core/bus.js');
        call('split.replaceSlotSession', 1, id);
        call('split.focusSlot', 0);
      }, right);
      // The host's stream follows the focused pane, the other pane has its own.
      const open = () => page.evaluate(async (ids) => {
        const e = (await import('/hosts/hosts.js')).get(1);
        const own = window.__streams.filter((s) => s.url.includes(`/sessions/${ids[1]}/events`) && s.readyState !== 2);
        return { host: !!e.stream && e.stream.readyState === 1 && e.stream.url.includes(ids[0]), pane: own.length };
      }, [left, right]);
      await until(async () => { const o = await open(); return o.host && o.pane === 1; }, 'both streams open', 20000);
      const net = (online) => page.evaluate((on) => window.dispatchEvent(new CustomEvent('vesknetwork', { detail: { online: on } })), online);
      if (way.word) await net(false); else await way.off({ ctx });
      assert.deepEqual(await open(), { host: false, pane: 0 }, 'both streams let go');
      if (way.word) await net(true); else await way.on({ ctx });
      await until(async () => { const o = await open(); return o.host && o.pane === 1; }, 'both streams open again', 20000);
      await shot(page, `split-net-back-${way.word ? 'shell' : 'browser'}`);
      assert.deepEqual(errors, []);
      await ctx.close();
    });
  }
});
